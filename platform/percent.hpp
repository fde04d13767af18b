// Percent-encoding and -decoding, the one place where %XX escapes are made
// and read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decodes every %XX (hex digits of either case); nullopt when a "%" is not
// followed by two hex digits. Nothing else changes: "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);

// Every byte but the unreserved A-Z a-z 0-9 - . _ ~ and those in `alsoKept`
// as %XX with upper-case hex digits.
std::string percentEncode(std::string_view text, std::string_view alsoKept = {});

// A key as one URL path segment: percentEncode, and "." and ".." encoded
// whole, since as bare segments they would name this or the parent folder.
std::string encodePathSegment(std::string_view key);
