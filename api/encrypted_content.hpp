// The content transform of the file commands on an encrypted account:
// uploads encrypted as they are read, downloads decrypted as they arrive
// (or passed through unchanged when they were never encrypted), and the
// default path sealed and opened. Nothing here is used by an account whose
// content and paths are plain, and no plaintext is written anywhere: a
// piece goes on only once it is authenticated.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/content_stream.hpp"
#include "platform/error.hpp"
#include "platform/https.hpp"
#include "platform/local_files.hpp"
#include "platform/sha256.hpp"

namespace api {

// A body sent encrypted as `plain` gives it, front to back, never held
// whole; begun anew when the transfer starts over from the first byte. The
// ciphertext's digest is the service's to tell (its ETag).
class EncryptedUpload {
 public:
  EncryptedUpload(https::BodySource plain, const crypto::DataKey& key, std::string fileKey);
  https::BodySource source();

 private:
  bool restart();
  std::optional<std::size_t> read(std::uint64_t offset, char* into, std::size_t count);

  https::BodySource plain_;
  crypto::DataKey key_;
  std::string fileKey_;
  std::unique_ptr<crypto::ContentEncryptor> encryptor_;
  std::uint64_t plainRead_ = 0, sent_ = 0;
  bool finished_ = false;
  std::string pending_;
  std::size_t pendingAt_ = 0;
};

// Content arriving for a key, handed to `plain` as plaintext: decrypted
// when it begins as encrypted content does, unchanged otherwise. Content
// under a key that is not given stops at its header, before anything went
// on, and says which key it needs.
class IncomingContent {
 public:
  IncomingContent(std::optional<crypto::DataKey> key, std::string fileKey, https::BodySink plain);
  bool write(std::string_view piece);
  // After the whole answer: the rest goes on.
  bool finish();
  // The key id that the content needs, when it stopped for want of it.
  const std::optional<std::string>& neededKeyId() const { return neededKeyId_; }
  bool encrypted() const { return decryptor_ != nullptr; }
  // The sentence for a content that failed to decrypt, naming the key.
  std::optional<Error> failure() const;
  // Why it failed to decrypt, when it did.
  std::optional<crypto::DecryptFailure> failureKind() const;

 private:
  bool decide();
  std::optional<crypto::DataKey> key_;
  std::string fileKey_;
  https::BodySink plain_;
  std::string prefix_;
  bool decided_ = false;
  std::unique_ptr<crypto::ContentDecryptor> decryptor_;
  std::optional<std::string> neededKeyId_;
};

// The digest that an answer's ETag names ("\"HEX\""), or "": the service's
// digest of what it stores.
std::string etagDigestOf(const https::Response& answer);

// Whole content to send for the file key: encrypted under the held key, as
// it is when this machine holds none.
std::string outgoingContent(const std::string& fileKey, std::string plain);

// Whether a refusal's headers say that the account's encryption was turned
// off ("Vorly-Encryption: off").
bool encryptionTurnedOff(const https::HeaderList& refused);

// Whole content sent for `fileKey` as outgoingContent makes it; when the
// service answers that the account's encryption was turned off, and its
// key is gone indeed (learnEncryptionOff), sent again as it is.
// `cipherSha256` is set when it went encrypted.
Result<https::Response> sendWholeContent(const std::string& token, const std::string& method,
                                         const std::string& endpoint,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& fileKey, const std::string& plain,
                                         std::optional<std::string>& cipherSha256);

// The sentence for content of `fileKey` that did not decrypt.
Error decryptFailureText(const std::string& fileKey, crypto::DecryptFailure failure);

// Whole content already in memory: the plaintext of an encrypted body
// (unlocking the account's key when this machine does not hold it), or the
// body itself when it was never encrypted.
Result<std::string> plainContentOf(const std::string& token, const std::string& fileKey, std::string body);

// The default path to send for a new file: sealed under the held key, or
// as it is when this machine holds none.
std::string defaultPathToSend(const std::string& fileKey, const std::string& defaultPath);
// A default path as the service gives it: opened when it is sealed (with
// the held key, else unlocking it), as it is otherwise.
Result<std::string> readableDefaultPath(const std::string& token, const std::string& fileKey,
                                        const std::string& given);

}  // namespace api
