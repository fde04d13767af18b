/*
 * Wraps libsodium for tokens and password hashes. Tokens are random already, so a plain SHA-256 is
 * enough for them, while passwords go through the slow Argon2id. The only shared state is the
 * table of dummy hashes, guarded by a mutex.
 */
#include "server/base/secrets.hpp"

#include <map>
#include <mutex>

#include <sodium.h>

namespace server {

Status initSecrets() {
  // sodium_init gives 1 when it has run before, so calling this again succeeds.
  if (sodium_init() < 0) return Error{"libsodium cannot start"};
  return Status::success();
}

std::string newToken() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The length macro counts the closing NUL: 44 for 32 bytes, of which 43 are text.
  char text[sodium_base64_ENCODED_LEN(sizeof bytes, kVariant)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, kVariant);
  sodium_memzero(bytes, sizeof bytes);
  std::string token(text);
  sodium_memzero(text, sizeof text);
  return token;
}

std::string tokenHash(const std::string& token) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  // The length is given because the digest is raw and may hold zero bytes.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Result<std::string> hashPassword(const std::string& password, HashCost cost) {
  unsigned long long operations = crypto_pwhash_OPSLIMIT_INTERACTIVE;
  std::size_t memory = crypto_pwhash_MEMLIMIT_INTERACTIVE;
  if (cost == HashCost::minimal) {
    operations = crypto_pwhash_OPSLIMIT_MIN;
    memory = crypto_pwhash_MEMLIMIT_MIN;
  }
  char hash[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(hash, password.data(), password.size(), operations, memory,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return Error{"not enough memory to hash a password"};
  }
  return std::string(hash);
}

bool passwordMatches(const std::string& passwordHash, const std::string& password) {
  // The salt and cost are read from the stored hash, so hashes of either cost can be checked.
  return crypto_pwhash_str_verify(passwordHash.c_str(), password.data(), password.size()) == 0;
}

Result<std::string> dummyPasswordHash(HashCost cost) {
  static std::mutex mutex;
  static std::map<HashCost, std::string> made;
  // Held while hashing too, so that simultaneous first callers wait for one hash instead of each
  // making their own. A failure is not kept, and the next call tries again.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto found = made.find(cost); found != made.end()) return found->second;
  // Of a random token, which nobody knows and which is thrown away.
  auto hash = hashPassword(newToken(), cost);
  if (!hash.ok()) return hash.error();
  made.emplace(cost, hash.value());
  return hash;
}

}  // namespace server
