// encryption enable, status and recover: turning the account's encryption
// on, saying where it stands, and unlocking it with the recovery code.
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encryption.hpp"
#include "config/config.hpp"
#include "crypto/content_stream.hpp"
#include "crypto/recovery_code.hpp"
#include "crypto/sealed_text.hpp"
#include "platform/json.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

// The file's current content sent again, encrypted, and its default path
// sealed; refused (412) when it changed since it was read, so that no
// upload made meanwhile is overwritten.
Status encryptFile(const std::string& token, const crypto::DataKey& key, const AccountFile& file) {
  Headers get = {{"Key", file.key}};
  Result<Answer> current = authenticatedRequest(token, "GET", fileEndpointOf(file.key), &get, std::nullopt);
  if (!current.ok()) return current.error();
  std::string& content = current.value().body;
  if (crypto::looksEncrypted(content) && crypto::isSealedText(file.defaultPath)) return Status::success();
  std::string plainPath = current.value().header("Default-Path").value_or(file.defaultPath);
  Headers put = {{"Content-Type", "text/plain"},
                 {"If-Match", "\"" + sha256Hex(content) + "\""},
                 {"Default-Path", crypto::sealText(key, file.key, plainPath)}};
  std::string plainSha256 = sha256Hex(content);
  std::string sealed = crypto::encryptContent(key, file.key, content);
  std::string cipherSha256 = sha256Hex(sealed);
  Result<Answer> sent = authenticatedRequest(token, "PUT", fileEndpointOf(file.key), &put, std::move(sealed));
  if (!sent.ok()) return Error{file.key + ": " + sent.error().text};
  rememberPlainDigest(cipherSha256, plainSha256);
  return Status::success();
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

}  // namespace

Result<EncryptionEnabled> EnableEncryption(const std::string& password) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  const std::string& token = loaded.value().AccessToken;
  Result<std::optional<AccountWrappedKey>> existing = fetchWrappedKey(token);
  if (!existing.ok()) return existing.error();
  if (existing.value()) {
    return Error{"Encryption is on already for this account; 'vorly encryption status' says whether this "
                 "machine holds the key."};
  }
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
  for (const AccountFile& file : files.value()) {
    if (Status sent = encryptFile(token, key, file); !sent.ok()) return sent.error();
    ++outcome.files;
  }
  Result<Answer> dropped =
      authenticatedRequest(token, "DELETE", "/accounts/encryption/plaintext", nullptr, std::nullopt);
  if (!dropped.ok()) return dropped.error();
  outcome.dropped = numberMember(dropped.value().body, "dropped");
  outcome.kept = numberMember(dropped.value().body, "kept");
  outcome.recoveryCode = code.text;
  return outcome;
}

Result<EncryptionState> EncryptionStatus() {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(loaded.value().AccessToken);
  if (!wrapped.ok()) return wrapped.error();
  EncryptionState state;
  if (!wrapped.value()) return state;
  state.on = true;
  state.keyId = wrapped.value()->key.keyIdHex;
  std::optional<crypto::DataKey> held = heldDataKey();
  state.held = held && held->idHex() == state.keyId;
  return state;
}

Status RecoverEncryption(const std::string& recoveryCode, const std::string& password) {
  std::optional<crypto::RecoveryCode> code = crypto::readRecoveryCode(recoveryCode);
  if (!code) {
    return Error{"This is not a recovery code: it has 32 letters and digits in groups of four, and one of "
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

}  // namespace api
