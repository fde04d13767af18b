// The data key wrapped for the service to keep: once under a key derived
// from the account password, once under one derived from the recovery code,
// each with Argon2id (crypto_pwhash) and XChaCha20-Poly1305, the Argon2id
// parameters and salt stored beside it so that they can be raised later.
// The text format is in docs/protocol.md ("Wrapped key"); the service keeps
// it as it is sent and never learns the key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/data_key.hpp"
#include "platform/error.hpp"

namespace crypto {

// Argon2id's cost; libsodium's "interactive" level by default. A wrapped
// key from the service is refused beyond the bounds, so that a hostile
// service cannot make a client spend unbounded memory or time.
struct KdfCost {
  std::uint64_t opsLimit = 2;
  std::uint64_t memLimit = 64ull << 20;
};
inline constexpr std::uint64_t kMaxOpsLimit = 32;
inline constexpr std::uint64_t kMaxMemLimit = 1ull << 30;

// One wrapping of the key under one secret.
struct KeySlot {
  KdfCost cost;
  std::string saltHex;
  std::string nonceHex;
  std::string wrappedHex;
};

struct WrappedKey {
  std::string keyIdHex;
  KeySlot password;
  KeySlot recovery;
};

// The text the service keeps, and back: nullopt for any text that is not
// exactly one wrapped key of version 1 within the bounds.
std::string wrappedKeyText(const WrappedKey& wrapped);
std::optional<WrappedKey> readWrappedKey(std::string_view text);

// Wraps the key under both secrets (the recovery code's secret from
// RecoveryCode), with fresh salts and nonces.
WrappedKey wrapDataKey(const DataKey& key, std::string_view password, std::string_view recoverySecret,
                       KdfCost cost = {});

// The same wrapped key with its password slot made anew under
// `newPassword`; the recovery slot stays.
WrappedKey rewrapPassword(const WrappedKey& wrapped, const DataKey& key, std::string_view newPassword,
                          KdfCost cost = {});

enum class UnwrapFailure {
  wrongSecret,  // the secret does not open the slot (or the slot was changed)
  noMemory,     // Argon2id could not have its memory
};

struct Unwrapped {
  std::optional<DataKey> key;
  std::optional<UnwrapFailure> failure;
};

// The key from the password slot, or from the recovery slot; checked
// against the wrapped key's key id.
Unwrapped unwrapWithPassword(const WrappedKey& wrapped, std::string_view password);
Unwrapped unwrapWithRecovery(const WrappedKey& wrapped, std::string_view recoverySecret);

}  // namespace crypto
