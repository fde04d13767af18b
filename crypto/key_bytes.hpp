// Inside crypto/ only: the bytes of a DataKey, and its key id as bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/data_key.hpp"

namespace crypto {

struct KeyBytes {
  static const std::uint8_t* of(const DataKey& key) { return key.bytes_.data(); }
  static std::uint8_t* of(DataKey& key) { return key.bytes_.data(); }
  static DataKey blank() { return DataKey(); }
};

using KeyId = std::array<std::uint8_t, kKeyIdBytes>;

KeyId keyIdOf(const DataKey& key);

// Lower-case hex of the bytes, and back (nullopt for anything but exactly
// `size` bytes' worth of hex digits).
std::string hexOf(const std::uint8_t* bytes, std::size_t size);
bool readHex(std::string_view text, std::uint8_t* into, std::size_t size);

}  // namespace crypto
