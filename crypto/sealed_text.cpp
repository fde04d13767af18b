/*
 * Seals a short text into one printable token and opens it again. The token's bytes are the key
 * id, the nonce, then the ciphertext with its tag, and sealing and opening must agree on that
 * order. Both reading functions go through decoded, which checks form and length, so they can cut
 * the bytes at fixed offsets. The key id stands in clear, so it can be read without the key.
 */
#include "crypto/sealed_text.hpp"

#include <sodium.h>

#include <vector>

#include "crypto/key_bytes.hpp"

namespace crypto {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Authenticated with the ciphertext but not stored in the token, so opening with another file key
// fails the tag check.
std::string associatedDataOf(std::string_view fileKey) {
  return "vorly default path 1 " + std::string(fileKey);
}

std::optional<std::vector<std::uint8_t>> decoded(std::string_view sealed) {
  if (!isSealedText(sealed)) return std::nullopt;
  sealed.remove_prefix(kSealedTextPrefix.size());
  if (sealed.empty()) return std::nullopt;
  // Base64 never decodes to more bytes than it has characters, so this is room enough; the true
  // length is set below.
  std::vector<std::uint8_t> bytes(sealed.size());
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can stop early at a foreign character without failing, so
  // the end is compared too. The least length, 16 + 24 + 16 = 56 bytes, is that of a sealed empty
  // text.
  if (sodium_base642bin(bytes.data(), bytes.size(), sealed.data(), sealed.size(), nullptr, &length, &end,
                        kVariant) != 0 ||
      end != sealed.data() + sealed.size() || length < kKeyIdBytes + kNonceBytes + kTagBytes)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

bool isSealedText(std::string_view text) { return text.substr(0, kSealedTextPrefix.size()) == kSealedTextPrefix; }

std::string sealText(const DataKey& key, std::string_view fileKey, std::string_view text) {
  ensureSodium();
  KeyId id = keyIdOf(key);
  std::vector<std::uint8_t> bytes(kKeyIdBytes + kNonceBytes + text.size() + kTagBytes);
  std::copy(id.begin(), id.end(), bytes.begin());
  std::uint8_t* nonce = bytes.data() + kKeyIdBytes;
  // A fresh nonce for each call: the same text sealed twice gives different tokens, and no nonce
  // is reused on purpose under the long-lived key.
  randombytes_buf(nonce, kNonceBytes);
  std::string associated = associatedDataOf(fileKey);
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      nonce + kNonceBytes, nullptr, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
      reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nullptr, nonce,
      KeyBytes::of(key));
  std::string encoded(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), bytes.data(), bytes.size(), kVariant);
  // The encoded length counts a terminating zero, which must not end up in the token.
  encoded.resize(encoded.size() - 1);
  return std::string(kSealedTextPrefix) + encoded;
}

std::optional<std::string> sealedTextKeyId(std::string_view sealed) {
  ensureSodium();
  std::optional<std::vector<std::uint8_t>> bytes = decoded(sealed);
  if (!bytes) return std::nullopt;
  return hexOf(bytes->data(), kKeyIdBytes);
}

std::optional<std::string> openText(const DataKey& key, std::string_view fileKey, std::string_view sealed) {
  ensureSodium();
  std::optional<std::vector<std::uint8_t>> bytes = decoded(sealed);
  if (!bytes) return std::nullopt;
  KeyId id = keyIdOf(key);
  // A token made under another key is turned away here, before any decryption.
  if (!std::equal(id.begin(), id.end(), bytes->begin())) return std::nullopt;
  const std::uint8_t* nonce = bytes->data() + kKeyIdBytes;
  const std::uint8_t* cipher = nonce + kNonceBytes;
  std::size_t cipherSize = bytes->size() - kKeyIdBytes - kNonceBytes;
  // Cannot go below zero, because decoded has already required room for a whole tag.
  std::string text(cipherSize - kTagBytes, '\0');
  std::string associated = associatedDataOf(fileKey);
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(text.data()), nullptr, nullptr, cipher, cipherSize,
          reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nonce,
          KeyBytes::of(key)) != 0)
    return std::nullopt;
  return text;
}

}  // namespace crypto
