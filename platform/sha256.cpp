/*
 * Feeds bytes to an OpenSSL digest context and writes the result as hex; the text and file
 * functions each drive a local Sha256 through update and then one finishHex.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cerrno>

#include "platform/hex.hpp"
#include "platform/local_files.hpp"
#include "platform/read_all.hpp"

struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->context); }

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(state_->context, bytes.data(), bytes.size()); }

// Finalizes the context, which then takes no further update without a new init, so this comes once
// and last.
std::string Sha256::finishHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest, &length);
  std::string hex;
  // Two digits per byte: the 32 bytes of SHA-256 become 64 digits.
  for (unsigned int i = 0; i < length; ++i) appendHex(hex, digest[i], 2);
  return hex;
}

std::string sha256Hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.finishHex();
}

Result<std::string> sha256OfFile(const std::string& path) {
  Result<OpenFile> file = openForReading(path);
  if (!file.ok()) return file.error();
  Sha256 digest;
  char buffer[65536];
  while (true) {
    // An empty file ends the loop at once and gives the digest of no bytes.
    ssize_t n = readSome(file.value().fd(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) return Error{"read " + path + ": " + systemReason(errno)};
    digest.update(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
  return digest.finishHex();
}
