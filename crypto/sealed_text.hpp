// A short text sealed under the data key and bound to the file's key name,
// as the default path travels on an encrypted account: "vorlyenc1." and
// base64url (no padding) of the key id, a random nonce and the
// XChaCha20-Poly1305 ciphertext. Printable ASCII, so it fits a header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/data_key.hpp"

namespace crypto {

inline constexpr std::string_view kSealedTextPrefix = "vorlyenc1.";

std::string sealText(const DataKey& key, std::string_view fileKey, std::string_view text);

// Whether the text is sealed (begins with the prefix).
bool isSealedText(std::string_view text);

// The sealed text's key id, or nullopt when it is not sealed text.
std::optional<std::string> sealedTextKeyId(std::string_view sealed);

// The text, or nullopt when it is not sealed under this key for this file
// key, or was changed.
std::optional<std::string> openText(const DataKey& key, std::string_view fileKey, std::string_view sealed);

}  // namespace crypto
