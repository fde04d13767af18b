/*
 * Turns content into ciphertext on its way to the service and back into plaintext on its way here,
 * piece by piece or whole. Uploads pull: the transfer asks EncryptedUpload for bytes, which reads
 * and encrypts just enough plaintext to serve them. Downloads push: IncomingContent holds back the
 * first bytes until it can tell encrypted content from plain, then hands plaintext to its sink.
 * The functions for whole content and default paths choose by the held data key when sending, and
 * by the content's own marks when receiving, so plain and encrypted files can stand side by side
 * in one account.
 */
#include "api/encrypted_content.hpp"

#include <algorithm>
#include <cstring>

#include "api/api.hpp"
#include "api/encryption.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/ascii.hpp"

namespace api {

// Header names compare without regard to case, as HTTP has them; the value must be exactly "off".
bool encryptionTurnedOff(const https::HeaderList& refused) {
  for (const auto& [name, value] : refused) {
    if (equalsIgnoringAsciiCase(name, "Vorly-Encryption") && value == "off") return true;
  }
  return false;
}

// ---- Uploads ----

EncryptedUpload::EncryptedUpload(https::BodySource plain, const crypto::DataKey& key, std::string fileKey)
    : plain_(std::move(plain)), key_(key), fileKey_(std::move(fileKey)) {}

// The length announced is that of the ciphertext, known from the plain length before a byte is
// read. The callback holds this object's address, so the object must stay in place until the
// transfer ends.
https::BodySource EncryptedUpload::source() {
  return {crypto::encryptedSize(plain_.length),
          [this](std::uint64_t offset, char* into, std::size_t count) { return read(offset, into, count); }};
}

// Drops everything left of an earlier attempt, so that one body never mixes the output of two
// encryptors.
bool EncryptedUpload::restart() {
  encryptor_ = std::make_unique<crypto::ContentEncryptor>(key_, fileKey_);
  plainRead_ = sent_ = 0;
  finished_ = false;
  pending_.clear();
  pendingAt_ = 0;
  return true;
}

// Serves the next `count` bytes of ciphertext, or fewer at the end. Ciphertext waits in pending_,
// of which the first pendingAt_ bytes are already given. With 100 bytes pending, 60 of them given
// and 64 asked for, the 40 left are too few: the 60 are erased and more plaintext is encrypted.
std::optional<std::size_t> EncryptedUpload::read(std::uint64_t offset, char* into, std::size_t count) {
  if (offset == 0) restart();
  // Encryption runs front to back: a transfer that skips cannot be served.
  if (!encryptor_ || offset != sent_) return std::nullopt;
  crypto::PieceSink collect = [this](std::string_view piece) {
    pending_.append(piece);
    return true;
  };
  std::string buffer;
  while (pending_.size() - pendingAt_ < count && !finished_) {
    if (pendingAt_ > 0) {
      pending_.erase(0, pendingAt_);
      pendingAt_ = 0;
    }
    // Checked before reading, so empty content goes straight to finish, which closes the
    // ciphertext exactly once.
    if (plainRead_ == plain_.length) {
      finished_ = true;
      if (!encryptor_->finish(collect)) return std::nullopt;
      break;
    }
    // Never asks beyond the announced length: a file that grew meanwhile is sent only up to the
    // size it had at the start.
    buffer.resize(static_cast<std::size_t>(
        std::min<std::uint64_t>(crypto::kPlainPieceBytes, plain_.length - plainRead_)));
    std::optional<std::size_t> got = plain_.read(plainRead_, buffer.data(), buffer.size());
    // The plain source ended early or failed. Giving up here fails the transfer, since the
    // announced length can no longer be met.
    if (!got || *got == 0) return std::nullopt;
    std::string_view piece(buffer.data(), *got);
    plainRead_ += *got;
    if (!encryptor_->write(piece, collect)) return std::nullopt;
  }
  std::size_t give = std::min(count, pending_.size() - pendingAt_);
  if (give == 0) return std::nullopt;
  std::memcpy(into, pending_.data() + pendingAt_, give);
  pendingAt_ += give;
  sent_ += give;
  return give;
}

// ---- Downloads ----

IncomingContent::IncomingContent(std::optional<crypto::DataKey> key, std::string fileKey,
                                 https::BodySink plain)
    : key_(std::move(key)), fileKey_(std::move(fileKey)), plain_(std::move(plain)) {}

// Settles once how the content is treated, from the bytes gathered in prefix_. Plain content is
// passed on as it came. Encrypted content under a key not given stops before the sink has seen
// anything, and neededKeyId_ lets the caller fetch that key.
bool IncomingContent::decide() {
  decided_ = true;
  if (!crypto::looksEncrypted(prefix_)) return prefix_.empty() || plain_(prefix_);
  std::optional<crypto::ContentHeader> header = crypto::readContentHeader(prefix_);
  if (header && (!key_ || key_->idHex() != header->keyIdHex)) {
    neededKeyId_ = header->keyIdHex;
    return false;
  }
  // Without a key, this is reached only when the header could not be read. The decryptor then runs
  // under a throwaway key, so that failureKind has a decryptor to ask for the reason.
  decryptor_ =
      std::make_unique<crypto::ContentDecryptor>(key_ ? *key_ : crypto::DataKey::generate(), fileKey_);
  return decryptor_->write(prefix_, plain_);
}

// Gathers the header across pieces of whatever size; what follows it in the same piece goes
// through the second call, which finds decided_ set.
bool IncomingContent::write(std::string_view piece) {
  if (decided_) return decryptor_ ? decryptor_->write(piece, plain_) : plain_(piece);
  // Enough of the start to know whether, and under which key, it is encrypted.
  std::size_t take = std::min(piece.size(), crypto::kContentHeaderBytes - prefix_.size());
  prefix_.append(piece.substr(0, take));
  piece.remove_prefix(take);
  // Content without the magic is known to be plain as soon as the magic's length has arrived, and
  // need not wait for a full header.
  bool plainSoFar = prefix_.size() >= crypto::kContentMagic.size() && !crypto::looksEncrypted(prefix_);
  if (prefix_.size() < crypto::kContentHeaderBytes && !plainSoFar) return true;
  if (!decide()) return false;
  return piece.empty() || write(piece);
}

// Content shorter than the magic is still waiting in prefix_ and is decided only now.
bool IncomingContent::finish() {
  if (!decided_ && !decide()) return false;
  return decryptor_ ? decryptor_->finish(plain_) : true;
}

std::optional<Error> IncomingContent::failure() const {
  std::optional<crypto::DecryptFailure> kind = failureKind();
  if (!kind) return std::nullopt;
  return decryptFailureText(fileKey_, *kind);
}

std::optional<crypto::DecryptFailure> IncomingContent::failureKind() const {
  if (!decryptor_) return std::nullopt;
  return decryptor_->failure();
}

Error decryptFailureText(const std::string& fileKey, crypto::DecryptFailure failure) {
  switch (failure) {
    case crypto::DecryptFailure::otherKey:
      return Error{"The account's copy of " + fileKey +
                   " is encrypted under another key than this account's; nothing was written."};
    case crypto::DecryptFailure::unknownVersion:
      return Error{"The account's copy of " + fileKey +
                   " is encrypted in a format this vorly does not know; nothing was written. Update vorly."};
    default:
      return Error{"The account's copy of " + fileKey +
                   " was changed after it was encrypted, or is cut short; nothing was written."};
  }
}

// The header is read first because it names the key: dataKeyFor then takes the held one or unlocks
// the account's.
Result<std::string> plainContentOf(const std::string& token, const std::string& fileKey, std::string body) {
  if (!crypto::looksEncrypted(body)) return body;
  std::optional<crypto::ContentHeader> header = crypto::readContentHeader(body);
  if (!header) return decryptFailureText(fileKey, crypto::DecryptFailure::truncated);
  Result<crypto::DataKey> key = dataKeyFor(token, header->keyIdHex);
  if (!key.ok()) return key.error();
  crypto::Decrypted plain = crypto::decryptContent(key.value(), fileKey, body);
  if (!plain.plain) return decryptFailureText(fileKey, *plain.failure);
  return std::move(*plain.plain);
}

// The size check keeps a lone quote from passing as both the opening and the closing one. A weak
// tag, W/"HEX", does not begin with a quote and gives "".
std::string etagDigestOf(const https::Response& answer) {
  std::string tag = answer.header("ETag").value_or("");
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') return tag.substr(1, tag.size() - 2);
  return "";
}

std::string outgoingContent(const std::string& fileKey, std::string plain) {
  std::optional<crypto::DataKey> held = heldDataKey();
  return held ? crypto::encryptContent(*held, fileKey, plain) : plain;
}

Result<https::Response> sendWholeContent(const std::string& token, const std::string& method,
                                         const std::string& endpoint,
                                         const std::map<std::string, std::string>& headers,
                                         const std::string& fileKey, const std::string& plain,
                                         std::optional<std::string>& cipherSha256) {
  std::optional<crypto::DataKey> held = heldDataKey();
  cipherSha256.reset();
  // As it always was, where this machine holds no key.
  if (!held) return authenticatedRequest(token, method, endpoint, &headers, plain);
  std::string body = crypto::encryptContent(*held, fileKey, plain);
  cipherSha256 = sha256Hex(body);
  // The ciphertext is whole in memory, so unlike EncryptedUpload this source can serve any offset,
  // and a repeated transfer sends the same bytes that cipherSha256 names.
  https::BodySource whole{body.size(), [&body](std::uint64_t offset, char* into, std::size_t count) {
                            std::size_t give = std::min<std::size_t>(count, body.size() - offset);
                            std::memcpy(into, body.data() + offset, give);
                            return std::optional<std::size_t>(give);
                          }};
  https::HeaderList refused;
  Result<https::Response> answer =
      authenticatedRequest(token, method, endpoint, &headers, Transfer{whole, {}, &refused});
  // All three must hold before anything is sent in plain: a refusal, its header, and the key's
  // absence confirmed by a request of its own.
  if (answer.ok() || !encryptionTurnedOff(refused) || !learnEncryptionOff(token)) return answer;
  // Runs at most once more: the key file was just removed, so the second call takes the plain
  // branch and leaves cipherSha256 unset.
  return sendWholeContent(token, method, endpoint, headers, fileKey, plain, cipherSha256);
}

std::string defaultPathToSend(const std::string& fileKey, const std::string& defaultPath) {
  std::optional<crypto::DataKey> held = heldDataKey();
  return held ? crypto::sealText(*held, fileKey, defaultPath) : defaultPath;
}

// The sealed text names its key, so the right one is found before opening. A text that names none
// is damaged, and no password is asked for.
Result<std::string> readableDefaultPath(const std::string& token, const std::string& fileKey,
                                        const std::string& given) {
  if (!crypto::isSealedText(given)) return given;
  std::optional<std::string> keyId = crypto::sealedTextKeyId(given);
  if (!keyId) return Error{"The account's default path of " + fileKey + " is damaged."};
  Result<crypto::DataKey> key = dataKeyFor(token, *keyId);
  if (!key.ok()) return key.error();
  std::optional<std::string> path = crypto::openText(key.value(), fileKey, given);
  if (!path)
    return Error{"The account's default path of " + fileKey + " was changed after it was encrypted."};
  return *path;
}

}  // namespace api
