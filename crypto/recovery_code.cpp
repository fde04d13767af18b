/*
 * Converts between 20 bytes, 18 random and 2 computed from them, and 32 base32 digits. Generating
 * fills the random part, appends the check and spells out the whole. Reading packs the digits back
 * into bytes and recomputes the check. Both ways build the text with textOf, so a loosely typed
 * code comes back in the form it was issued in, with the same secret.
 */
#include "crypto/recovery_code.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>

#include "crypto/data_key.hpp"

namespace crypto {
namespace {

constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kRandomBytes = 18;
constexpr std::size_t kCheckBytes = 2;
constexpr std::size_t kCodeBytes = kRandomBytes + kCheckBytes;
// 20 * 8 / 5 is exactly 32, so neither direction has leftover bits to pad.
constexpr std::size_t kCodeDigits = kCodeBytes * 8 / 5;
using CodeBytes = std::array<std::uint8_t, kCodeBytes>;

void checkOf(const std::uint8_t* random, std::uint8_t* check) {
  crypto_generichash(check, kCheckBytes, random, kRandomBytes, nullptr, 0);
}

std::string textOf(const CodeBytes& bytes) {
  std::string text;
  std::uint32_t bits = 0;
  int count = 0;
  for (std::uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 5) {
      count -= 5;
      // True at lengths 4, 9, 14 and so on, which puts a hyphen before each new group and none at
      // the end.
      if (!text.empty() && (text.size() + 1) % 5 == 0) text.push_back('-');
      text.push_back(kAlphabet[(bits >> count) & 31]);
    }
  }
  return text;
}

// The value of one typed digit, read as Crockford's base32 reads it.
int digitValue(char c) {
  // Upper case comes first so that o, i and l also reach the two substitutions below.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (c == 'O') c = '0';
  if (c == 'I' || c == 'L') c = '1';
  std::size_t at = kAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

}  // namespace

RecoveryCode generateRecoveryCode() {
  ensureSodium();
  CodeBytes bytes{};
  randombytes_buf(bytes.data(), kRandomBytes);
  checkOf(bytes.data(), bytes.data() + kRandomBytes);
  RecoveryCode code{textOf(bytes), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
  sodium_memzero(bytes.data(), bytes.size());
  return code;
}

std::optional<RecoveryCode> readRecoveryCode(std::string_view typed) {
  ensureSodium();
  CodeBytes bytes{};
  std::size_t digits = 0;
  std::uint32_t bits = 0;
  int count = 0;
  std::size_t filled = 0;
  for (char c : typed) {
    if (c == '-' || c == ' ' || c == '\t') continue;
    int value = digitValue(c);
    // Stopping at the 33rd digit also keeps `filled` inside the array, since 32 digits complete
    // exactly 20 bytes.
    if (value < 0 || ++digits > kCodeDigits) return std::nullopt;
    bits = (bits << 5) | static_cast<std::uint32_t>(value);
    count += 5;
    if (count >= 8) {
      count -= 8;
      // Two digits give 10 bits: the upper 8 leave as a byte and 2 wait for the next digit. The
      // cast drops bits already stored.
      bytes[filled++] = static_cast<std::uint8_t>(bits >> count);
    }
  }
  if (digits != kCodeDigits) return std::nullopt;
  std::uint8_t check[kCheckBytes];
  checkOf(bytes.data(), check);
  if (sodium_memcmp(check, bytes.data() + kRandomBytes, kCheckBytes) != 0) return std::nullopt;
  return RecoveryCode{textOf(bytes), std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())};
}

}  // namespace crypto
