// The recovery code: 18 random bytes and a 2-byte check, written as 32
// letters and digits of Crockford's base32 in groups of four
// ("7K3M-…"), so that a person can write it down and a typo is caught
// before any Argon2id work is spent on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace crypto {

struct RecoveryCode {
  std::string text;    // as shown to the user
  std::string secret;  // what wraps the key: the 20 bytes the text spells
};

RecoveryCode generateRecoveryCode();

// The code as typed back: case, blanks and hyphens do not matter, O reads as
// 0 and I, L as 1. nullopt when it is not 32 such characters or its check
// does not hold.
std::optional<RecoveryCode> readRecoveryCode(std::string_view typed);

}  // namespace crypto
