/*
 * Locks one data key in two independent slots, either of which gives it back, and converts the
 * result to and from a four-line text. For each slot, a secret and a random salt go through
 * Argon2id to make a key-encryption key, which then encrypts the data key. Unwrapping repeats the
 * derivation with the salt and cost stored in the slot, so slots of different cost can stand side
 * by side. Cost bounds are checked both when text is read and again before deriving, since a
 * WrappedKey can also be built without the parser.
 */
#include "crypto/wrapped_key.hpp"

#include <sodium.h>

#include <array>
#include <charconv>
#include <vector>

#include "crypto/key_bytes.hpp"

namespace crypto {
namespace {

constexpr std::string_view kHead = "vorly-wrapped-key 1";
constexpr std::string_view kAlgorithm = "argon2id";
constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The 32 key bytes and the 16-byte tag: 48 bytes, or 96 hex digits in the text.
constexpr std::size_t kWrappedBytes = kDataKeyBytes + crypto_aead_xchacha20poly1305_ietf_ABYTES;

using Kek = std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES>;

// Ties a slot to its role and to the key id. A password slot moved to the recovery line, or set
// beside another key id, no longer opens even with the right secret.
std::string associatedDataOf(std::string_view slot, std::string_view keyIdHex) {
  return "vorly wrapped key 1 " + std::string(slot) + " " + std::string(keyIdHex);
}

bool withinBounds(const KdfCost& cost) {
  return cost.opsLimit >= crypto_pwhash_OPSLIMIT_MIN && cost.opsLimit <= kMaxOpsLimit &&
         cost.memLimit >= crypto_pwhash_MEMLIMIT_MIN && cost.memLimit <= kMaxMemLimit;
}

// False when Argon2id cannot have its memory.
bool deriveKek(Kek& kek, std::string_view secret, const std::uint8_t* salt, const KdfCost& cost) {
  // The same secret, salt and cost must give the same key again, so the algorithm is named
  // outright instead of taking the library's default, which may change.
  return crypto_pwhash(kek.data(), kek.size(), secret.data(), secret.size(), salt, cost.opsLimit,
                       static_cast<std::size_t>(cost.memLimit), crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// Callers run ensureSodium first. The cost must be one that crypto_pwhash accepts, because a
// failed derivation ends the process instead of returning an error.
KeySlot wrapSlot(const DataKey& key, std::string_view slot, std::string_view secret, const KdfCost& cost) {
  std::uint8_t salt[kSaltBytes];
  std::uint8_t nonce[kNonceBytes];
  randombytes_buf(salt, sizeof salt);
  randombytes_buf(nonce, sizeof nonce);
  Kek kek{};
  // The default cost is libsodium's interactive level, which a machine that
  // runs this client can always afford; a failure here is out of memory.
  if (!deriveKek(kek, secret, salt, cost)) std::abort();
  // Uses the id of the key itself, while unwrapSlot uses the id stored in the WrappedKey; the slot
  // opens only if the two are the same text.
  std::string associated = associatedDataOf(slot, key.idHex());
  std::uint8_t wrapped[kWrappedBytes];
  crypto_aead_xchacha20poly1305_ietf_encrypt(wrapped, nullptr, KeyBytes::of(key), kDataKeyBytes,
                                             reinterpret_cast<const unsigned char*>(associated.data()),
                                             associated.size(), nullptr, nonce, kek.data());
  sodium_memzero(kek.data(), kek.size());
  return {cost, hexOf(salt, sizeof salt), hexOf(nonce, sizeof nonce), hexOf(wrapped, sizeof wrapped)};
}

// `name` must be the one the slot was wrapped under, as it is part of the authenticated data.
Unwrapped unwrapSlot(const WrappedKey& wrapped, const KeySlot& slot, std::string_view name,
                     std::string_view secret) {
  ensureSodium();
  std::uint8_t salt[kSaltBytes];
  std::uint8_t nonce[kNonceBytes];
  std::uint8_t sealed[kWrappedBytes];
  // A slot that does not read is one that no secret opens.
  if (!withinBounds(slot.cost) || !readHex(slot.saltHex, salt, sizeof salt) ||
      !readHex(slot.nonceHex, nonce, sizeof nonce) || !readHex(slot.wrappedHex, sealed, sizeof sealed))
    return {std::nullopt, UnwrapFailure::wrongSecret};
  Kek kek{};
  // Reported apart from a wrong secret, because here the secret was never tried.
  if (!deriveKek(kek, secret, salt, slot.cost)) return {std::nullopt, UnwrapFailure::noMemory};
  std::string associated = associatedDataOf(name, wrapped.keyIdHex);
  DataKey key = KeyBytes::blank();
  int opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
      KeyBytes::of(key), nullptr, nullptr, sealed, sizeof sealed,
      reinterpret_cast<const unsigned char*>(associated.data()), associated.size(), nonce, kek.data());
  sodium_memzero(kek.data(), kek.size());
  // The tag shows that the secret fits and the slot is unchanged; the second test makes sure that
  // the key inside really has the id stated beside it.
  if (opened != 0 || key.idHex() != wrapped.keyIdHex) return {std::nullopt, UnwrapFailure::wrongSecret};
  return {key, std::nullopt};
}

// A decimal number without sign or leading zeros.
std::optional<std::uint64_t> readNumber(std::string_view text) {
  // Nineteen digits stay below 2^64, so the value cannot overflow. "0" is read but "07" is not,
  // which leaves each number a single spelling.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops quietly at the first character that is not a digit, so "12x" is caught only
  // by comparing the end.
  if (failure != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keeps empty parts: "a  b" with two blanks gives three, so a stray separator changes the count
// that callers check. The parts point into `text` and must not outlive it.
std::vector<std::string_view> splitOn(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// Writes the seven fields in the order in which readSlotLine takes them; the two must change
// together.
std::string slotLine(std::string_view name, const KeySlot& slot) {
  return std::string(name) + " " + std::string(kAlgorithm) + " " + std::to_string(slot.cost.opsLimit) + " " +
         std::to_string(slot.cost.memLimit) + " " + slot.saltHex + " " + slot.nonceHex + " " +
         slot.wrappedHex + "\n";
}

// Only the verdict matters, so the decoded bytes are thrown away; the slot keeps its hex text.
bool isHexOf(std::string_view text, std::size_t bytes) {
  std::vector<std::uint8_t> into(bytes);
  return readHex(text, into.data(), bytes);
}

// The expected name comes from the line's position, so swapped password and recovery lines are
// refused.
std::optional<KeySlot> readSlotLine(std::string_view line, std::string_view name) {
  std::vector<std::string_view> fields = splitOn(line, ' ');
  if (fields.size() != 7 || fields[0] != name || fields[1] != kAlgorithm) return std::nullopt;
  std::optional<std::uint64_t> ops = readNumber(fields[2]);
  std::optional<std::uint64_t> mem = readNumber(fields[3]);
  if (!ops || !mem) return std::nullopt;
  KeySlot slot{{*ops, *mem}, std::string(fields[4]), std::string(fields[5]), std::string(fields[6])};
  if (!withinBounds(slot.cost) || !isHexOf(slot.saltHex, kSaltBytes) || !isHexOf(slot.nonceHex, kNonceBytes) ||
      !isHexOf(slot.wrappedHex, kWrappedBytes))
    return std::nullopt;
  return slot;
}

}  // namespace

std::string wrappedKeyText(const WrappedKey& wrapped) {
  return std::string(kHead) + "\nkey-id " + wrapped.keyIdHex + "\n" + slotLine("password", wrapped.password) +
         slotLine("recovery", wrapped.recovery);
}

std::optional<WrappedKey> readWrappedKey(std::string_view text) {
  ensureSodium();
  // The final line feed is required, then removed, or splitting would yield a fifth, empty line.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::vector<std::string_view> lines = splitOn(text, '\n');
  if (lines.size() != 4 || lines[0] != kHead) return std::nullopt;
  constexpr std::string_view kIdLabel = "key-id ";
  if (lines[1].substr(0, kIdLabel.size()) != kIdLabel) return std::nullopt;
  WrappedKey wrapped;
  wrapped.keyIdHex = std::string(lines[1].substr(kIdLabel.size()));
  if (!isHexOf(wrapped.keyIdHex, kKeyIdBytes)) return std::nullopt;
  std::optional<KeySlot> password = readSlotLine(lines[2], "password");
  std::optional<KeySlot> recovery = readSlotLine(lines[3], "recovery");
  if (!password || !recovery) return std::nullopt;
  wrapped.password = std::move(*password);
  wrapped.recovery = std::move(*recovery);
  return wrapped;
}

WrappedKey wrapDataKey(const DataKey& key, std::string_view password, std::string_view recoverySecret,
                       KdfCost cost) {
  ensureSodium();
  // Runs Argon2id twice, once for each slot, so it takes the time of two derivations.
  return {key.idHex(), wrapSlot(key, "password", password, cost), wrapSlot(key, "recovery", recoverySecret, cost)};
}

WrappedKey rewrapPassword(const WrappedKey& wrapped, const DataKey& key, std::string_view newPassword,
                          KdfCost cost) {
  ensureSodium();
  // `key` must be the key already wrapped here: the old key id is kept, and a slot made for a
  // different key would not open against it.
  WrappedKey rewrapped = wrapped;
  rewrapped.password = wrapSlot(key, "password", newPassword, cost);
  return rewrapped;
}

Unwrapped unwrapWithPassword(const WrappedKey& wrapped, std::string_view password) {
  return unwrapSlot(wrapped, wrapped.password, "password", password);
}

Unwrapped unwrapWithRecovery(const WrappedKey& wrapped, std::string_view recoverySecret) {
  return unwrapSlot(wrapped, wrapped.recovery, "recovery", recoverySecret);
}

}  // namespace crypto
