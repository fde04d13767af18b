// The rules for what users choose: keys, email addresses and passwords.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// Why a new key is refused, or nullopt when it is fine: 1 to 255 bytes of
// valid UTF-8, no control characters, no white space at either end. The
// client records keys from the list trimmed, so a key with white space at an
// end would come back as another key on every update.
std::optional<std::string_view> keyProblem(std::string_view key);

// A plausible address: valid UTF-8 of at most 254 bytes, no white space or
// control characters, an "@" with something on both sides.
bool isValidEmail(std::string_view email);

// The address as it is compared: ASCII letters in lower case.
std::string foldEmail(std::string_view email);

// Characters (code points) of UTF-8 text; invalid bytes count one each.
std::size_t characterCount(std::string_view text);

// A new password has at least this many characters.
inline constexpr std::size_t kMinPasswordCharacters = 8;

}  // namespace server
