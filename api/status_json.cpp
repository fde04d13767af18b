/*
 * Turns an AccountView into the JSON text of status: the tracked keys, then the account's
 * untracked files, then the folders. The text grows in place: member() gives the string to append
 * a value to, and nested JsonObjectWriters write their fields there. A key without a local file,
 * an account copy or a record of the last sync has no such member in its entry.
 */
#include "api/status_json.hpp"

#include <sys/stat.h>

#include <optional>
#include <string_view>

#include "api/encryption.hpp"
#include "api/folders.hpp"
#include "crypto/content_stream.hpp"
#include "platform/file_mode.hpp"
#include "platform/json_object.hpp"

namespace api {
namespace {

// Unknown bits leave the member out.
void mode(JsonObjectWriter& object, std::string_view name, const std::optional<unsigned>& bits) {
  if (bits) object.text(name, octalModeText(*bits));
}

// Taken from the file system while the entry is written, symbolic links followed. An empty path or
// a failed stat gives nullopt, and the entry then has no local size.
std::optional<std::int64_t> localSize(const std::string& path) {
  struct stat status;
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<std::int64_t>(status.st_size);
}

// The size of what the user stored: where this machine knows the account
// copy's ciphertext for another digest than its own, the plaintext's, which
// the format makes exact; as the service lists it otherwise.
std::int64_t accountSize(const AccountFile& file) {
  // A negative size is passed through as it is; without a stored digest there is nothing to look
  // the plaintext's up by.
  if (file.size < 0 || !file.storedSha256) return file.size;
  std::optional<std::string> plain = plainDigestOf(*file.storedSha256);
  // Equal digests mean that the content is stored as it is, so the listed size is the plaintext's
  // already.
  if (!plain || *plain == *file.storedSha256) return file.size;
  std::optional<std::uint64_t> size = crypto::plainSizeOf(static_cast<std::uint64_t>(file.size));
  return size ? static_cast<std::int64_t>(*size) : file.size;
}

void writeTracked(std::string& out, const TrackedKey& key) {
  const KeyFacts& facts = key.facts;
  JsonObjectWriter entry(out);
  entry.text("key", key.entry.Key);
  entry.text("state", stateName(compareKey(facts)));
  entry.text("path", key.entry.Path);
  entry.text("localPath", key.localPath);
  if (facts.localExists) {
    JsonObjectWriter local(entry.member("local"));
    local.optionalText("sha256", facts.localSha256);
    if (std::optional<std::int64_t> size = localSize(key.localPath)) local.number("size", *size);
    mode(local, "mode", facts.localMode);
  }
  if (key.accountFile) {
    JsonObjectWriter account(entry.member("account"));
    account.optionalText("sha256", facts.accountSha256);
    if (key.accountFile->size >= 0) account.number("size", accountSize(*key.accountFile));
    mode(account, "mode", facts.accountMode);
    account.optionalText("generation", facts.accountGeneration);
    account.text("defaultPath", key.accountFile->defaultPath);
  }
  if (facts.lastSynced) {
    JsonObjectWriter last(entry.member("lastSynced"));
    last.text("sha256", *facts.lastSynced);
    mode(last, "mode", facts.lastMode);
    last.optionalText("generation", facts.lastGeneration);
  }
}

}  // namespace

std::string statusJson(const AccountView& view, bool& foldersDiffer) {
  std::string out;
  {
    // Lives in a block of its own so that the object is closed before the newline is added.
    JsonObjectWriter status(out);
    std::string& tracked = status.member("tracked");
    tracked += '[';
    for (std::size_t i = 0; i < view.tracked.size(); ++i) {
      if (i > 0) tracked += ',';
      writeTracked(tracked, view.tracked[i]);
    }
    tracked += ']';
    std::string& untracked = status.member("untracked");
    untracked += '[';
    bool first = true;
    for (const AccountFile* file : untrackedFiles(view.conf, view.files)) {
      if (!first) untracked += ',';
      first = false;
      JsonObjectWriter entry(untracked);
      entry.text("key", file->key);
      entry.text("defaultPath", file->defaultPath);
    }
    untracked += ']';
    // Speaks for the folders alone; SyncStatus compares the tracked keys itself.
    foldersDiffer = appendFoldersJson(status.member("folders"), view.conf, view.files);
  }
  out += '\n';
  return out;
}

}  // namespace api
