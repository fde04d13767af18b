/*
 * Creates data keys, wipes them from memory, and turns them into the text of a key file and back.
 * A key's id is computed from its bytes whenever it is needed, so the two cannot drift apart, and
 * the key file stores both so that damage shows when it is read. Generating, naming and reading a
 * key each set libsodium up first.
 */
#include "crypto/data_key.hpp"

#include <sodium.h>

#include <cstdlib>
#include <mutex>

#include "crypto/key_bytes.hpp"

namespace crypto {

namespace {
constexpr std::string_view kKeyFileHead = "vorly-data-key 1\n";
constexpr std::string_view kKeyIdText = "vorly key id";
}  // namespace

void ensureSodium() {
  static std::once_flag once;
  // sodium_init gives 1 when the library was already set up, so only a negative result counts as
  // failure.
  std::call_once(once, [] {
    // Fails only without a source of randomness, when no key can be made safely.
    if (sodium_init() < 0) std::abort();
  });
}

DataKey DataKey::generate() {
  ensureSodium();
  DataKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

DataKey::DataKey(const DataKey& other) : bytes_(other.bytes_) {}

DataKey& DataKey::operator=(const DataKey& other) {
  bytes_ = other.bytes_;
  return *this;
}

DataKey::~DataKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

// A hash of a fixed text, keyed with the data key: one key gives one id. Changing the text would
// change the ids, and stored key files and content headers would no longer match.
KeyId keyIdOf(const DataKey& key) {
  ensureSodium();
  KeyId id{};
  crypto_generichash(id.data(), id.size(), reinterpret_cast<const unsigned char*>(kKeyIdText.data()),
                     kKeyIdText.size(), KeyBytes::of(key), kDataKeyBytes);
  return id;
}

std::string hexOf(const std::uint8_t* bytes, std::size_t size) {
  // sodium_bin2hex also writes a closing zero byte: 16 bytes need room for 33 characters, and the
  // last is then dropped.
  std::string text(size * 2 + 1, '\0');
  sodium_bin2hex(text.data(), text.size(), bytes, size);
  text.pop_back();
  return text;
}

bool readHex(std::string_view text, std::uint8_t* into, std::size_t size) {
  if (text.size() != size * 2) return false;
  // sodium_hex2bin takes capitals too; refusing them leaves each key one spelling.
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (!digit) return false;
  }
  std::size_t written = 0;
  return sodium_hex2bin(into, size, text.data(), text.size(), nullptr, &written, nullptr) == 0 &&
         written == size;
}

std::string DataKey::idHex() const {
  KeyId id = keyIdOf(*this);
  return hexOf(id.data(), id.size());
}

std::string DataKey::keyFileText() const {
  return std::string(kKeyFileHead) + idHex() + " " + hexOf(bytes_.data(), bytes_.size()) + "\n";
}

std::optional<DataKey> DataKey::fromKeyFile(std::string_view text) {
  ensureSodium();
  if (text.substr(0, kKeyFileHead.size()) != kKeyFileHead) return std::nullopt;
  text.remove_prefix(kKeyFileHead.size());
  // "<id> <key>\n"
  if (text.size() != kKeyIdBytes * 2 + 1 + kDataKeyBytes * 2 + 1 || text.back() != '\n') return std::nullopt;
  if (text[kKeyIdBytes * 2] != ' ') return std::nullopt;
  DataKey key;
  if (!readHex(text.substr(kKeyIdBytes * 2 + 1, kDataKeyBytes * 2), key.bytes_.data(), kDataKeyBytes))
    return std::nullopt;
  // A key whose id does not match was damaged: never use it.
  if (key.idHex() != text.substr(0, kKeyIdBytes * 2)) return std::nullopt;
  return key;
}

}  // namespace crypto
