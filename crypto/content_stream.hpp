// A file's content encrypted and decrypted as a stream, in pieces of at most
// 64 KiB, so that neither side ever holds it whole: libsodium's secretstream
// (XChaCha20-Poly1305) under the data key, behind a header that names the
// format and the key (docs/protocol.md, "Encrypted content"). The file's key
// name is bound to every piece, so that content cannot be moved from one key
// to another unnoticed. Callers hand in plaintext or ciphertext pieces and
// take the other kind out; nonces and stream states stay inside.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/data_key.hpp"

namespace crypto {

// Magic (8 bytes), format version (1 byte), key id (16 bytes), stream
// header (24 bytes).
inline constexpr std::string_view kContentMagic = "VORLYENC";
inline constexpr std::uint8_t kContentVersion = 1;
inline constexpr std::size_t kContentHeaderBytes = 8 + 1 + kKeyIdBytes + 24;
inline constexpr std::size_t kPlainPieceBytes = 64 * 1024;

// Takes one piece of output; false stops the stream as failed.
using PieceSink = std::function<bool(std::string_view piece)>;

// The size of the encryption of `plainSize` bytes: it is known before the
// first byte is read, as an upload's length must be.
std::uint64_t encryptedSize(std::uint64_t plainSize);
// Its inverse: the size of the plaintext whose encryption takes
// `cipherSize` bytes; nullopt when no plaintext's does.
std::optional<std::uint64_t> plainSizeOf(std::uint64_t cipherSize);

// What a content's header tells, read without any key.
struct ContentHeader {
  std::uint8_t version = 0;
  std::string keyIdHex;
};

// The header at the start of `prefix` (at least kContentHeaderBytes of it);
// nullopt when it does not begin with the magic or is too short. A version
// other than kContentVersion is reported, not refused: the caller decides.
std::optional<ContentHeader> readContentHeader(std::string_view prefix);

// Whether the bytes begin as encrypted content does (the magic alone).
bool looksEncrypted(std::string_view prefix);

class ContentEncryptor {
 public:
  // `fileKey`: the key name the content belongs to.
  ContentEncryptor(const DataKey& key, std::string_view fileKey);
  ~ContentEncryptor();
  ContentEncryptor(const ContentEncryptor&) = delete;
  ContentEncryptor& operator=(const ContentEncryptor&) = delete;

  // Plaintext in, any amount at a time; ciphertext out, the header first.
  bool write(std::string_view plain, const PieceSink& out);
  // Ends the stream: the last piece goes out. Nothing may be written after.
  bool finish(const PieceSink& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class DecryptFailure {
  notEncrypted,  // no header: the content was never encrypted
  unknownVersion,
  otherKey,   // encrypted under another data key
  changed,    // a piece failed authentication: changed, moved from another key, or damaged
  truncated,  // ends before the stream's last piece
};

class ContentDecryptor {
 public:
  ContentDecryptor(const DataKey& key, std::string_view fileKey);
  ~ContentDecryptor();
  ContentDecryptor(const ContentDecryptor&) = delete;
  ContentDecryptor& operator=(const ContentDecryptor&) = delete;

  // Ciphertext in, any amount at a time; plaintext out, each piece only once
  // it is authenticated. False on a failure (see failure()) or when `out`
  // refuses.
  bool write(std::string_view cipher, const PieceSink& out);
  // True when the stream ended with its last piece and nothing after it.
  bool finish(const PieceSink& out);
  // Why write or finish failed, when it was the content's fault.
  std::optional<DecryptFailure> failure() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Whole-buffer forms, for the content that is small or already in memory.
std::string encryptContent(const DataKey& key, std::string_view fileKey, std::string_view plain);
struct Decrypted {
  std::optional<std::string> plain;
  std::optional<DecryptFailure> failure;
};
Decrypted decryptContent(const DataKey& key, std::string_view fileKey, std::string_view cipher);

}  // namespace crypto
