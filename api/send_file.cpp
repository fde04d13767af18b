#include "api/send_file.hpp"

#include <cstdint>
#include <memory>

#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/sync_steps.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/ascii.hpp"
#include "platform/sha256.hpp"
#include "platform/source_thread.hpp"

namespace api {
namespace {

// The digest of what an upload sent, taken as the file is read; begun anew
// when the transfer starts over from the first byte (after a redirect).
class UploadDigest {
 public:
  void take(std::uint64_t offset, const char* bytes, std::size_t count) {
    if (offset == 0) {
      sha_ = std::make_unique<Sha256>();
      next_ = 0;
      inOrder_ = true;
    }
    if (!sha_ || offset != next_) {
      inOrder_ = false;
      return;
    }
    sha_->update(std::string_view(bytes, count));
    next_ += count;
  }

  // The digest of the content sent from `path`; read again from the file in
  // the unlikely case that the pieces were not sent in order.
  std::string of(const std::string& path) {
    if (sha_ && inOrder_) return sha_->finishHex();
    Result<std::string> again = sha256OfFile(path);
    return again.ok() ? again.value() : std::string();
  }

 private:
  std::unique_ptr<Sha256> sha_;
  std::uint64_t next_ = 0;
  bool inOrder_ = false;
};

// A file sent as it is read, never held whole.
https::BodySource uploadOf(SizedFile& file, UploadDigest& digest) {
  return {file.size(), [&file, &digest](std::uint64_t offset, char* into, std::size_t count) {
            std::optional<std::size_t> read = file.readAt(offset, into, count);
            if (read) digest.take(offset, into, *read);
            return read;
          }};
}

// Whether a refusal says that the account's encryption is `state`
// ("required": the account is encrypted; "off": it was turned off).
bool refusedAs(const https::HeaderList& headers, std::string_view state) {
  for (const auto& [name, value] : headers) {
    if (equalsIgnoringAsciiCase(name, "Vorly-Encryption") && value == state) return true;
  }
  return false;
}

}  // namespace

Result<Sent> sendFile(const std::string& token, const std::string& method, const std::string& endpoint,
                      Headers headers, const std::string& key, SizedFile& file, const std::string& path,
                      const std::optional<std::string>& defaultPath) {
  std::optional<crypto::DataKey> dataKey = heldDataKey();
  if (!dataKey) {
    if (defaultPath) headers["Default-Path"] = *defaultPath;
    UploadDigest digest;
    https::HeaderList refused;
    Result<Answer> answer = authenticatedRequest(token, method, endpoint, &headers,
                                                 Transfer{uploadOf(file, digest), {}, &refused});
    if (answer.ok()) return Sent{digest.of(path), std::nullopt, generationOf(answer.value())};
    if (file.failed() || !refusedAs(refused, "required")) return answer.error();
    Result<crypto::DataKey> unlocked = dataKeyFor(token, "");
    if (!unlocked.ok()) return unlocked.error();
    dataKey = unlocked.value();
  }
  if (defaultPath) headers["Default-Path"] = crypto::sealText(*dataKey, key, *defaultPath);
  UploadDigest digest;
  EncryptedUpload upload(uploadOf(file, digest), *dataKey, key);
  // Read, hashed and encrypted on a thread of its own, while the pieces
  // before it go out.
  SourceThread ahead(upload.source());
  https::HeaderList refused;
  Result<Answer> answer =
      authenticatedRequest(token, method, endpoint, &headers, Transfer{ahead.source(), {}, &refused});
  ahead.stop();
  if (!answer.ok()) {
    // Encryption was turned off on another machine: sent again as it is,
    // once this machine's key is dropped (which ends the next such turn).
    if (file.failed() || !encryptionTurnedOff(refused) || !learnEncryptionOff(token)) return answer.error();
    return sendFile(token, method, endpoint, std::move(headers), key, file, path, defaultPath);
  }
  std::string plain = digest.of(path);
  std::string cipher = etagDigestOf(answer.value());
  if (!cipher.empty()) rememberPlainDigest(cipher, plain);
  return Sent{plain, cipher, generationOf(answer.value())};
}

}  // namespace api
