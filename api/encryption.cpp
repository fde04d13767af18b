/*
 * Keeps this machine's copy of the account's data key and gets it anew from the service when it is
 * missing. The service holds the key wrapped; dataKeyFor fetches that, unwraps it with the
 * password of this run and stores the result in the state folder, where heldDataKey finds it from
 * then on. Changes to the wrapped key are tied to the revision that was read, so two machines
 * cannot silently overwrite each other. A second file in that folder remembers which plaintext
 * digest belongs to which ciphertext digest, so that local files can be compared with an encrypted
 * account without a download.
 */
#include "api/encryption.hpp"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <unordered_set>

#include "api/api.hpp"
#include "api/state.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "platform/write_all.hpp"

namespace api {
namespace {

constexpr const char* kKeyEndpoint = "/accounts/encryption/key";
// Enough for every file's recent versions; the oldest lines go first.
constexpr std::size_t kMaxDigestLines = 20000;

// The password of this run, shared by all that unlock a key, so that it is asked for once at most.
// Empty until setRunPassword or the first prompt.
std::optional<std::string> password;

// Names the file without creating the folder, so looking something up leaves no trace on disk.
std::optional<std::string> stateFile(const char* name) {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return std::nullopt;
  return *directory + "/" + name;
}

// A cache written whole and renamed into place, without waiting for the
// disk: lost in a crash, it is learnt again from the content.
void writeCache(const std::string& path, const std::string& text) {
  // Made beside the target, since rename replaces a file in one step only within one file system.
  // A reader thus sees the old cache or the new one, never half of it.
  std::string temporary = path + ".XXXXXX";
  int fd = ::mkstemp(temporary.data());
  if (fd < 0) return;
  bool written = writeAll(fd, text) == 0;
  ::close(fd);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) ::unlink(temporary.c_str());
}

const Error kWrongPassword{
    "This password does not unlock the account's encryption key, and nothing was written. If the "
    "password was reset, run 'vorly login' on a machine that holds the key (it wraps the key anew), or "
    "'vorly encryption recover' with the recovery code."};

}  // namespace

// Read from disk at each call, so holdDataKey and forgetDataKey take effect at once. A missing
// folder, a missing file and a text that is no key all count as holding none.
std::optional<crypto::DataKey> heldDataKey() {
  std::optional<std::string> path = stateFile("data-key");
  if (!path) return std::nullopt;
  Result<std::string> text = readWholeFile(*path);
  if (!text.ok()) return std::nullopt;
  return crypto::DataKey::fromKeyFile(text.value());
}

// Mode 0600, because the file holds the key itself, not wrapped.
Status holdDataKey(const crypto::DataKey& key) {
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return directory.error();
  return writeFileAtomically(directory.value() + "/data-key", key.keyFileText(), 0600);
}

// A key file that is already gone is a success; only one that is there and cannot be removed is an
// error.
Status forgetDataKey() {
  std::optional<std::string> path = stateFile("data-key");
  if (!path || ::unlink(path->c_str()) == 0 || errno == ENOENT) return Status::success();
  return Error{"remove " + *path + ": " + systemReason(errno)};
}

// True only when the service says that it has no key and the local copy is gone too. A failed
// request proves nothing, so the key stays.
bool learnEncryptionOff(const std::string& token) {
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(token);
  // Only the key's absence, not the refusal alone, drops this machine's key.
  if (!wrapped.ok() || wrapped.value()) return false;
  return forgetDataKey().ok();
}

// Three outcomes: the wrapped key with its ETag, an empty value when the service has none, and an
// error for all else. learnEncryptionOff relies on the last two staying apart.
Result<std::optional<AccountWrappedKey>> fetchWrappedKey(const std::string& token) {
  Transfer transfer{std::nullopt, {}};
  std::string body;
  transfer.download = [&body](std::string_view piece) {
    // A wrapped key is a few hundred bytes; more is no wrapped key.
    if (body.size() + piece.size() > 65536) return false;
    body.append(piece);
    return true;
  };
  Result<Answer> answer = authenticatedRequest(token, "GET", kKeyEndpoint, nullptr, std::move(transfer));
  if (!answer.ok()) {
    // The error's text begins with the HTTP status; the space after it keeps the match to the
    // whole number.
    if (answer.error().text.rfind("404 ", 0) == 0) return std::optional<AccountWrappedKey>();
    return answer.error();
  }
  std::optional<crypto::WrappedKey> wrapped = crypto::readWrappedKey(body);
  if (!wrapped) return Error{"The service's copy of the encryption key is damaged."};
  return std::optional<AccountWrappedKey>(
      AccountWrappedKey{std::move(*wrapped), answer.value().header("ETag").value_or("")});
}

// An empty `etag` means a first key, any other a re-wrap of that revision. The service answers 412
// when the condition fails, which is how a change by another machine shows. Gives the ETag of the
// new revision.
Result<std::string> storeWrappedKey(const std::string& token, const crypto::WrappedKey& key,
                                    const std::string& etag) {
  // The first key only where there is none; a re-wrap only of the revision read.
  Headers headers = {{"Content-Type", "text/plain"},
                     etag.empty()
                         ? std::pair<const std::string, std::string>("If-None-Match", std::string(1, '*'))
                         : std::pair<const std::string, std::string>("If-Match", etag)};
  Result<Answer> answer =
      authenticatedRequest(token, "PUT", kKeyEndpoint, &headers, crypto::wrappedKeyText(key));
  if (!answer.ok()) {
    if (answer.error().text.rfind("412 ", 0) == 0) {
      return Error{
          "Another machine changed the account's encryption key meanwhile; nothing was changed. "
          "Run the command again."};
    }
    return answer.error();
  }
  return answer.value().header("ETag").value_or("");
}

void setRunPassword(const std::string& typed) { password = typed; }

// On a terminal the typing is hidden; otherwise a line is read, so that a password can be piped
// in. What is typed here is trimmed, while a password from setRunPassword is kept as given.
std::string runPassword() {
  if (password) return *password;
  if (::isatty(STDIN_FILENO)) {
    password = trimSpace(promptHidden("Enter Password: "));
    writeOut("\n");  // the user's Enter was not echoed
  } else {
    password = trimSpace(promptLine("Enter Password: "));
  }
  return *password;
}

Result<crypto::DataKey> unlockWithPassword(const AccountWrappedKey& wrapped, const std::string& typed) {
  crypto::Unwrapped unwrapped = crypto::unwrapWithPassword(wrapped.key, typed);
  // Told apart from a wrong password, since typing it again would not help.
  if (unwrapped.failure == crypto::UnwrapFailure::noMemory) {
    return Error{"Not enough memory to unlock the encryption key."};
  }
  if (!unwrapped.key) return kWrongPassword;
  return *unwrapped.key;
}

// An empty `keyIdHex` accepts whichever key the account has. The held key is tried first, which
// needs neither a request nor a password.
Result<crypto::DataKey> dataKeyFor(const std::string& token, const std::string& keyIdHex) {
  std::optional<crypto::DataKey> held = heldDataKey();
  if (held && (keyIdHex.empty() || held->idHex() == keyIdHex)) return *held;
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(token);
  if (!wrapped.ok()) return wrapped.error();
  // Checked before the prompt: no password could open content whose key the account does not have.
  if (!wrapped.value() || (!keyIdHex.empty() && wrapped.value()->key.keyIdHex != keyIdHex)) {
    return Error{
        "This content is encrypted under a key that this account does not have; nothing was "
        "written."};
  }
  Result<crypto::DataKey> key = unlockWithPassword(*wrapped.value(), runPassword());
  if (!key.ok()) return key.error();
  // The key is kept for later runs; if that fails the call fails, although the key was unlocked.
  if (Status kept = holdDataKey(key.value()); !kept.ok()) return kept.error();
  return key;
}

// After a password reset the service's wrapped key still opens only with the old password. A
// machine that holds the data key can wrap it anew under the new one, without knowing the old.
void rewrapForPassword(const std::string& token, const std::string& typed) {
  std::optional<crypto::DataKey> held = heldDataKey();
  if (!held) return;
  Result<std::optional<AccountWrappedKey>> wrapped = fetchWrappedKey(token);
  if (!wrapped.ok() || !wrapped.value()) return;
  const AccountWrappedKey& current = *wrapped.value();
  // Another account's key, or one that opens already: nothing to do.
  if (current.key.keyIdHex != held->idHex()) return;
  // Tried first so that an ordinary login changes nothing at the service.
  if (crypto::unwrapWithPassword(current.key, typed).key) return;
  // Best effort: when it fails, the next login tries again.
  ignoreFailure(storeWrappedKey(token, crypto::rewrapPassword(current.key, *held, typed), current.etag));
}

// The file has one line per pair, "CIPHER PLAIN", oldest first. New pairs go to the end and the
// surplus leaves at the front: 19999 lines and 3 new ones make 20002, so the oldest 2 are dropped.
// A failure is silent, as this is only a cache.
void rememberPlainDigests(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return;
  std::string path = directory.value() + "/digests";
  std::deque<std::string> lines;
  if (Result<std::string> text = readWholeFile(path); text.ok()) {
    std::string_view rest = text.value();
    while (!rest.empty()) {
      std::size_t end = rest.find('\n');
      lines.emplace_back(rest.substr(0, end));
      // A last line without a newline is taken whole, and then nothing is left, which ends the
      // loop.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  std::unordered_set<std::string> known(lines.begin(), lines.end());
  bool added = false;
  for (const auto& [cipherSha256, plainSha256] : pairs) {
    std::string line = cipherSha256 + " " + plainSha256;
    // A pair already known, from the file or earlier in `pairs`, is skipped and keeps its old
    // place.
    if (!known.insert(line).second) continue;
    lines.push_back(std::move(line));
    added = true;
  }
  if (!added) return;
  while (lines.size() > kMaxDigestLines) lines.pop_front();
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeCache(path, text);
}

void rememberPlainDigest(const std::string& cipherSha256, const std::string& plainSha256) {
  // A run that syncs many keys writes the file once, at its end.
  if (deferPlainDigest(cipherSha256, plainSha256)) return;
  rememberPlainDigests({{cipherSha256, plainSha256}});
}

// Pairs put off by rememberPlainDigest are asked first, as they may not be in the file yet. The
// prefix ends in the space, so only a whole digest matches. Nullopt means not known here, not that
// the content is plain.
std::optional<std::string> plainDigestOf(const std::string& cipherSha256) {
  if (std::optional<std::string> deferred = deferredPlainDigestOf(cipherSha256)) return deferred;
  std::optional<std::string> path = stateFile("digests");
  if (!path || cipherSha256.empty()) return std::nullopt;
  Result<std::string> text = readWholeFile(*path);
  if (!text.ok()) return std::nullopt;
  std::string_view rest = text.value();
  std::string prefix = cipherSha256 + " ";
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (line.substr(0, prefix.size()) == prefix) return std::string(line.substr(prefix.size()));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return std::nullopt;
}

}  // namespace api
