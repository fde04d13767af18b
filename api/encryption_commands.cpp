// encryption enable, status, recover and disable: turning the account's
// encryption on, saying where it stands, unlocking it with the recovery
// code, and turning it off again.
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "config/config.hpp"
#include "crypto/content_stream.hpp"
#include "crypto/recovery_code.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/json.hpp"
#include "platform/local_files.hpp"
#include "platform/sha256.hpp"
#include "platform/text.hpp"

namespace api {
namespace {

// A file of any size read back from a scratch file as it is sent.
https::BodySource sourceOf(const ScratchFile& file) {
  return {file.size(), [&file](std::uint64_t offset, char* into, std::size_t count) {
            return file.readAt(offset, into, count);
          }};
}

// The file's current content, handed to `take` piece by piece as it
// arrives, never whole in memory; the answer gives its headers. `storedSha256`
// becomes the digest of the content as the service keeps it: the tag that
// If-Match names. The caller judges what `take` refused before the answer.
Result<Answer> fetchContent(const std::string& token, const std::string& fileKey, const https::BodySink& take,
                            std::string& storedSha256) {
  Headers get = {{"Key", fileKey}};
  Sha256 stored;
  Transfer transfer{std::nullopt, [&](std::string_view piece) {
                      stored.update(piece);
                      return take(piece);
                    }};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(fileKey), &get, std::move(transfer));
  storedSha256 = stored.finishHex();
  return answer;
}

// A whole number member of the drop's answer; 0 when absent.
long long numberMember(std::string_view body, std::string_view wanted) {
  JsonReader reader(body);
  if (!reader.enterObject()) return 0;
  std::string name;
  long long value = 0;
  while (reader.nextMember(name)) {
    if (name == wanted && reader.peek() == JsonReader::Kind::Number) {
      std::string_view text;
      if (!reader.readNumber(text)) return 0;
      value = std::atoll(std::string(text).c_str());
    } else if (!reader.skipValue()) {
      return 0;
    }
  }
  return value;
}

// The file's current content sent again, encrypted as it is sent, and its
// default path sealed; refused (412) when it changed since it was read, so
// that no upload made meanwhile is overwritten. The content waits in an
// unnamed scratch file of mode 0600, never in memory whole. Whether it was sent.
Result<bool> encryptFile(const std::string& token, const crypto::DataKey& key, const AccountFile& file) {
  Result<ScratchFile> scratch = ScratchFile::create();
  if (!scratch.ok()) return Error{file.key + ": " + scratch.error().text};
  std::string prefix;  // enough to tell content that is encrypted already
  Status kept;
  https::BodySink keep = [&](std::string_view piece) {
    if (prefix.size() < crypto::kContentMagic.size())
      prefix.append(piece.substr(0, crypto::kContentMagic.size() - prefix.size()));
    kept = scratch.value().write(piece);
    return kept.ok();
  };
  std::string storedSha256;
  Result<Answer> current = fetchContent(token, file.key, keep, storedSha256);
  if (!kept.ok()) return Error{file.key + ": " + kept.error().text};
  if (!current.ok()) return current.error();
  // Encrypted by another machine meanwhile: content and path are only
  // sealed where they are not yet.
  std::string givenPath = current.value().header("Default-Path").value_or(file.defaultPath);
  bool sealedPath = crypto::isSealedText(givenPath);
  bool encrypted = crypto::looksEncrypted(prefix);
  if (encrypted && sealedPath) return false;
  Headers put = {{"Content-Type", "text/plain"},
                 {"If-Match", quotedTag(storedSha256)},
                 {"Default-Path", sealedPath ? givenPath : crypto::sealText(key, file.key, givenPath)}};
  EncryptedUpload upload(sourceOf(scratch.value()), key, file.key);
  Transfer transfer{encrypted ? sourceOf(scratch.value()) : upload.source(), {}, nullptr};
  Result<Answer> sent =
      authenticatedRequest(token, "PUT", fileEndpointOf(file.key), &put, std::move(transfer));
  if (!sent.ok()) return Error{file.key + ": " + sent.error().text};
  std::string cipherSha256 = etagDigestOf(sent.value());
  if (!encrypted && !cipherSha256.empty()) rememberPlainDigest(cipherSha256, storedSha256);
  return true;
}

// Every file encrypted and the unencrypted versions dropped. A first run
// counts every file, as each is sent; a run taking up where one stopped
// counts only those it sent.
Status encryptAllFiles(const std::string& token, const crypto::DataKey& key,
                       const std::vector<AccountFile>& files, bool countAll, EncryptionEnabled& outcome) {
  for (const AccountFile& file : files) {
    Result<bool> sent = encryptFile(token, key, file);
    if (!sent.ok()) return sent.error();
    outcome.files += sent.value() || countAll ? 1 : 0;
  }
  Result<Answer> dropped =
      authenticatedRequest(token, "DELETE", "/accounts/encryption/plaintext", nullptr, std::nullopt);
  if (!dropped.ok()) return dropped.error();
  outcome.dropped = numberMember(dropped.value().body, "dropped");
  outcome.kept = numberMember(dropped.value().body, "kept");
  return Status::success();
}

// A failure once the service has the key: the account is on with some
// files or old versions still in the clear, and the recovery code unshown.
Error unfinished(const Error& failed) {
  return Error{failed.text +
                   "\nEncryption is on, but some files or old versions are still unencrypted on the "
                   "service and no recovery code was shown: run 'vorly encryption enable' again to "
                   "finish.",
               failed.kind};
}

// Finishes a run cut short: the files it did not encrypt, the versions it
// did not drop, and a recovery code, since the first one may never have
// been shown. With nothing left the key stays as it is, so that a code
// written down keeps working.
Result<EncryptionEnabled> resumeEnable(const std::string& token, const AccountWrappedKey& current,
                                       const std::string& password) {
  // The password is checked even when this machine holds the key: the key
  // is wrapped under it again.
  Result<crypto::DataKey> key = unlockWithPassword(current, password);
  if (!key.ok()) return key.error();
  std::optional<crypto::DataKey> held = heldDataKey();
  if (!held || held->idHex() != key.value().idHex()) {
    if (Status kept = holdDataKey(key.value()); !kept.ok()) return kept.error();
  }
  Result<std::vector<AccountFile>> files = fetchAccountFiles(token);
  if (!files.ok()) return unfinished(files.error());
  EncryptionEnabled outcome;
  if (Status done = encryptAllFiles(token, key.value(), files.value(), false, outcome); !done.ok())
    return unfinished(done.error());
  if (outcome.files == 0 && outcome.dropped == 0 && outcome.kept == 0) {
    return Error{
        "Encryption is on already for this account; 'vorly encryption status' says whether this "
        "machine holds the key."};
  }
  crypto::RecoveryCode code = crypto::generateRecoveryCode();
  Result<std::string> stored =
      storeWrappedKey(token, crypto::wrapDataKey(key.value(), password, code.secret), current.etag);
  if (!stored.ok()) {
    std::string why = stored.error().text.rfind("412 ", 0) == 0
                          ? "Another machine changed the account's encryption key meanwhile."
                          : stored.error().text;
    return Error{why +
                     "\nEvery file is encrypted now, but no new recovery code was stored; the one shown "
                     "before, if any, still works.",
                 stored.error().kind};
  }
  outcome.recoveryCode = code.text;
  outcome.replacedCode = true;
  return outcome;
}

// Why turning encryption off stops at a file whose content does not
// decrypt, and the ways on: the key stays until every file is plain.
Error cannotStorePlain(const std::string& fileKey, crypto::DecryptFailure failure) {
  if (failure == crypto::DecryptFailure::unknownVersion) return decryptFailureText(fileKey, failure);
  std::string why = failure == crypto::DecryptFailure::otherKey
                        ? " is encrypted under another key than this account's"
                        : " was changed after it was encrypted, or is cut short";
  return Error{"The account's copy of " + fileKey + why +
               ", so it cannot be stored unencrypted; encryption stays on. Push a good copy of it from a "
               "machine that has one ('vorly push -k " +
               fileKey + "'; 'vorly restore -k " + fileKey +
               " -v N' first brings back an older version) or remove it ('vorly rm -k " + fileKey +
               "'), then run 'vorly encryption disable' again."};
}

// The file's current content sent again as plaintext, with its default
// path opened, when either is encrypted; refused (412) when it changed
// since it was read. Whether it was sent. The content is decrypted as it
// arrives into an unnamed scratch file of mode 0600, never held whole.
Result<bool> decryptFile(const std::string& token, const crypto::DataKey& key, const AccountFile& file) {
  Result<ScratchFile> scratch = ScratchFile::create();
  if (!scratch.ok()) return Error{file.key + ": " + scratch.error().text};
  Status kept;
  IncomingContent incoming(key, file.key, [&](std::string_view piece) {
    kept = scratch.value().write(piece);
    return kept.ok();
  });
  std::string storedSha256;
  Result<Answer> current = fetchContent(
      token, file.key, [&incoming](std::string_view piece) { return incoming.write(piece); }, storedSha256);
  if (!kept.ok()) return Error{file.key + ": " + kept.error().text};
  if (std::optional<crypto::DecryptFailure> failed = incoming.failureKind())
    return cannotStorePlain(file.key, *failed);
  if (incoming.neededKeyId()) return cannotStorePlain(file.key, crypto::DecryptFailure::otherKey);
  if (!current.ok()) return current.error();
  if (!incoming.finish()) {
    if (!kept.ok()) return Error{file.key + ": " + kept.error().text};
    return cannotStorePlain(file.key, incoming.failureKind().value_or(crypto::DecryptFailure::otherKey));
  }
  std::string path = current.value().header("Default-Path").value_or(file.defaultPath);
  bool sealedPath = crypto::isSealedText(path);
  if (!incoming.encrypted() && !sealedPath) return false;
  if (sealedPath) {
    std::optional<std::string> opened = crypto::openText(key, file.key, path);
    if (!opened) return Error{"The account's default path of " + file.key + " does not open with its key."};
    path = *opened;
  }
  // "Vorly-Encryption: off": plaintext on purpose, while the key is still there.
  Headers put = {{"Content-Type", "text/plain"},
                 {"If-Match", quotedTag(storedSha256)},
                 {"Default-Path", path},
                 {"Vorly-Encryption", "off"}};
  if (std::optional<std::string> mode = current.value().header("File-Mode")) put["File-Mode"] = *mode;
  Result<Answer> sent = authenticatedRequest(token, "PUT", fileEndpointOf(file.key), &put,
                                             Transfer{sourceOf(scratch.value()), {}, nullptr});
  if (!sent.ok()) return Error{file.key + ": " + sent.error().text};
  return true;
}

// Every file of the account plaintext again; the files sent.
Result<int> decryptAllFiles(const std::string& token, const crypto::DataKey& key) {
  Result<std::vector<AccountFile>> files = fetchAccountFiles(token);
  if (!files.ok()) return files.error();
  int sent = 0;
  for (const AccountFile& file : files.value()) {
    Result<bool> done = decryptFile(token, key, file);
    if (!done.ok()) return done.error();
    sent += done.value() ? 1 : 0;
  }
  return sent;
}

}  // namespace

Result<EncryptionEnabled> EnableEncryption(const std::string& password) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  const std::string& token = loaded.value().AccessToken;
  Result<std::optional<AccountWrappedKey>> existing = fetchWrappedKey(token);
  if (!existing.ok()) return existing.error();
  if (existing.value()) return resumeEnable(token, *existing.value(), password);
  Result<std::vector<AccountFile>> files = fetchAccountFiles(token);
  if (!files.ok()) return files.error();

  crypto::DataKey key = crypto::DataKey::generate();
  crypto::RecoveryCode code = crypto::generateRecoveryCode();
  // Kept here before the service has it: a key the service wraps but no
  // machine holds could lock the files away.
  if (Status kept = holdDataKey(key); !kept.ok()) return kept.error();
  Result<std::string> stored = storeWrappedKey(token, crypto::wrapDataKey(key, password, code.secret), "");
  if (!stored.ok()) return stored.error();

  EncryptionEnabled outcome;
  if (Status done = encryptAllFiles(token, key, files.value(), true, outcome); !done.ok())
    return unfinished(done.error());
  outcome.recoveryCode = code.text;
  return outcome;
}

Result<EncryptionState> EncryptionStatus() {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(loaded.value().AccessToken);
  if (!wrapped.ok()) return wrapped.error();
  EncryptionState state;
  // Turned off elsewhere: this machine's key encrypts nothing any more.
  if (!wrapped.value()) {
    if (Status forgotten = forgetDataKey(); !forgotten.ok()) return forgotten.error();
    return state;
  }
  state.on = true;
  state.keyId = wrapped.value()->key.keyIdHex;
  std::optional<crypto::DataKey> held = heldDataKey();
  state.held = held && held->idHex() == state.keyId;
  return state;
}

Status RecoverEncryption(const std::string& recoveryCode, const std::string& password) {
  std::optional<crypto::RecoveryCode> code = crypto::readRecoveryCode(recoveryCode);
  if (!code) {
    return Error{
        "This is not a recovery code: it has 32 letters and digits in groups of four, and one of "
        "them is wrong or missing. Nothing was changed."};
  }
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  const std::string& token = loaded.value().AccessToken;
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(token);
  if (!wrapped.ok()) return wrapped.error();
  if (!wrapped.value()) return Error{"Encryption is not on for this account; there is nothing to recover."};
  const AccountWrappedKey& current = *wrapped.value();
  crypto::Unwrapped unwrapped = crypto::unwrapWithRecovery(current.key, code->secret);
  if (unwrapped.failure == crypto::UnwrapFailure::noMemory) {
    return Error{"Not enough memory to unlock the encryption key."};
  }
  if (!unwrapped.key) {
    return Error{"This recovery code does not unlock the account's encryption key. Nothing was changed."};
  }
  if (Status kept = holdDataKey(*unwrapped.key); !kept.ok()) return kept.error();
  Result<std::string> stored =
      storeWrappedKey(token, crypto::rewrapPassword(current.key, *unwrapped.key, password), current.etag);
  if (!stored.ok()) return stored.error();
  return Status::success();
}

Result<EncryptionDisabled> DisableEncryption(const std::string& password) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  const std::string& token = loaded.value().AccessToken;
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(token);
  if (!wrapped.ok()) return wrapped.error();
  if (!wrapped.value()) {
    return Error{"Encryption is off for this account already: the service stores its files as they are."};
  }
  Result<crypto::DataKey> key = unlockWithPassword(*wrapped.value(), password);
  if (!key.ok()) return key.error();

  // The key stays on the service until every file is plaintext, and the
  // service removes it only then: a run cut short leaves every file
  // readable, and running again takes up where it stopped. Another machine
  // that uploaded encrypted content meanwhile makes a round more.
  EncryptionDisabled outcome;
  constexpr int kRounds = 3;
  for (int round = 0; round < kRounds; ++round) {
    Result<int> sent = decryptAllFiles(token, key.value());
    if (!sent.ok()) return sent.error();
    outcome.files += sent.value();
    Headers condition = {{"If-Match", wrapped.value()->etag}};
    Result<Answer> removed =
        authenticatedRequest(token, "DELETE", "/accounts/encryption/key", &condition, std::nullopt);
    if (removed.ok()) {
      outcome.dropped = numberMember(removed.value().body, "dropped");
      if (Status forgotten = forgetDataKey(); !forgotten.ok()) return forgotten.error();
      return outcome;
    }
    if (removed.error().text.rfind("409 ", 0) != 0) {
      if (removed.error().text.rfind("412 ", 0) == 0) {
        return Error{
            "Another machine changed the account's encryption key meanwhile; nothing was lost and "
            "every file is readable. Run the command again."};
      }
      return removed.error();
    }
  }
  return Error{
      "Other machines kept uploading encrypted files meanwhile; the key was kept, so every file is "
      "readable. Run the command again."};
}

}  // namespace api
