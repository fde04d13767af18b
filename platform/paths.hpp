// Lexical path rules shared by the registry and the file commands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// Lexical cleaning, without looking at the file system: repeated "/" become
// one, "." elements go, each ".." removes the element before it (".." at the
// root is dropped, a leading ".." of a relative path stays), no trailing "/"
// but for the root; the empty path becomes ".".
std::string cleanPath(std::string_view path);

// The working directory: $PWD when it is absolute and names the current
// directory, otherwise the one the system reports; nothing when neither works.
std::optional<std::string> workingDirectory();

// The path made absolute from the working directory and cleaned; a leading
// "~" is an ordinary character. Empty when the working directory is unknown.
std::string absolutePath(std::string_view path);

// Pure: the absolute path with a leading home directory written as "~". Only
// the home directory itself or a path below it is rewritten (the home taken
// cleaned); any other path, and every path when home is empty, is returned
// unchanged.
std::string replaceHomePrefix(std::string_view absolute, std::string_view home);

// A path the user typed in home-relative form: absolutePath, then
// replaceHomePrefix with the home directory (unchanged when none is found).
std::string homeRelativeForm(std::string_view typedPath);

// Pure: expansion of a leading "~" against the given home directory. "~" alone
// or followed by "/" or "\" becomes home + "/" + rest, cleaned; a path not
// beginning with "~" (or empty) is returned unchanged; "~user..." fails with
// "cannot expand user-specific home dir".
Result<std::string> expandHomeIn(std::string_view path, std::string_view home);

// expandHomeIn with the user's home directory; also fails when none is found.
Result<std::string> expandHome(std::string_view path);
