// Secrets with libsodium: access and reset tokens, their stored hashes, and
// password hashes (Argon2id).
#pragma once

#include <string>

#include "platform/error.hpp"
#include "server/base/hash_cost.hpp"

namespace server {

// Must run once before any other function here; fails when libsodium cannot.
Status initSecrets();

// 32 random bytes as URL-safe base64 text without padding (43 characters).
std::string newToken();

// The SHA-256 digest of the token (32 raw bytes): what the store keeps.
std::string tokenHash(const std::string& token);

// The password in libsodium's self-describing Argon2id string form.
Result<std::string> hashPassword(const std::string& password, HashCost cost);
bool passwordMatches(const std::string& passwordHash, const std::string& password);

// A hash of the given cost that no password matches, made once per cost:
// checking a password against it takes as long as against a real one, so
// that an unknown email answers as slowly as a wrong password.
Result<std::string> dummyPasswordHash(HashCost cost);

}  // namespace server
