// Permission bits as the service's File-Mode header writes them: octal text
// such as "0600".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// 1 to 4 octal digits naming permission bits (at most 0777); nullopt for
// anything else, the empty text included.
std::optional<unsigned> parseOctalMode(std::string_view text);

// Four octal digits: "0600".
std::string octalModeText(unsigned bits);

// The permission bits (rwx for owner, group and others) of the file that the
// path names, symbolic links followed; nullopt when it cannot be asked.
std::optional<unsigned> permissionBits(const std::string& path);

// Sets the file's permission bits (symbolic links followed). Error text:
// "chmod PATH: reason".
Status setPermissionBits(const std::string& path, unsigned bits);
