// The account's data key: 32 random bytes that encrypt every file's content
// and default path. Callers hold it as an opaque value and see only its key
// id (which names it in every encrypted header) and its key-file text (which
// the state folder keeps, mode 0600); its bytes stay inside crypto/.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace crypto {

inline constexpr std::size_t kDataKeyBytes = 32;
inline constexpr std::size_t kKeyIdBytes = 16;

class DataKey {
 public:
  // A new random key.
  static DataKey generate();
  // The key of a key file's text (see keyFileText), or nullopt when the text
  // is not one.
  static std::optional<DataKey> fromKeyFile(std::string_view text);

  DataKey(const DataKey& other);
  DataKey& operator=(const DataKey& other);
  ~DataKey();

  // The key id as 32 lower-case hex digits: a keyed BLAKE2b digest of a
  // fixed text under the key, so that it names the key without telling it.
  std::string idHex() const;
  // "vorly-data-key 1\n", then the key id and the key in hex on one line.
  std::string keyFileText() const;

 private:
  DataKey() = default;
  friend struct KeyBytes;
  std::array<std::uint8_t, kDataKeyBytes> bytes_{};
};

// libsodium set up once; every function of crypto/ calls it first.
void ensureSodium();

}  // namespace crypto
