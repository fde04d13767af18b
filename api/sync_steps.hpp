// The steps that add, push, pull and the newer commands share to keep this
// machine's sync state: the permission bits that travel in "File-Mode", the
// mode of a file that arrives new, and what is recorded once content has
// been sent or received.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "api/api.hpp"
#include "api/backup.hpp"
#include "api/state.hpp"
#include "platform/file_mode.hpp"
#include "platform/sha256.hpp"
#include "platform/staged_replacements.hpp"

namespace api {

// Sets "File-Mode" to the file's permission bits, when they can be read.
inline void addFileMode(Headers& headers, const std::string& path) {
  if (std::optional<unsigned> bits = permissionBits(path)) headers["File-Mode"] = octalModeText(*bits);
}

// The bits of an answer's "File-Mode" header; nullopt when it has none or
// one that names no permission bits.
inline std::optional<unsigned> fileModeOf(const Answer& answer) {
  std::optional<std::string> text = answer.header("File-Mode");
  return text ? parseOctalMode(*text) : std::nullopt;
}

// A file that arrives new gets the account's bits, or 0644 when the account
// has none (the file-creation mask applies to both).
inline mode_t newFileMode(std::optional<unsigned> accountMode) {
  return static_cast<mode_t>(accountMode ? *accountMode : 0644);
}

// The identity of the account's file that an answer names ("File-Generation").
inline std::optional<std::string> generationOf(const Answer& answer) {
  std::optional<std::string> id = answer.header("File-Generation");
  if (id && id->empty()) return std::nullopt;
  return id;
}

// What is recorded of the local file once content has been sent or received.
struct Synced {
  std::string sha256;
  std::optional<unsigned> mode;           // the account's; nullopt: the local file's bits
  std::optional<std::string> generation;  // the account's file, when the service names it
  std::optional<FileStamp> stamp;         // settled, of the local file holding that content
};

// Records content as the last one synced for the key.
inline void recordContent(const std::string& key, const std::string& localPath, Synced synced) {
  recordSynced(key,
               SyncRecord{std::move(synced.sha256), synced.mode ? synced.mode : permissionBits(localPath),
                          std::move(synced.generation), synced.stamp});
}

// The key's record when it still speaks of the account's file with
// `generation`: a file removed and added again since is another one, whose
// content was never synced here.
inline std::optional<SyncRecord> lastSyncedOf(const std::string& key,
                                              const std::optional<std::string>& generation) {
  std::optional<SyncRecord> last = lastSynced(key);
  if (last && last->generation && generation && *last->generation != *generation) return std::nullopt;
  return last;
}

// keepLocalEdit against the key's last sync in the state file, for content
// from the account's file `generation`.
inline Result<std::optional<std::string>> keepLocalEditOf(const std::string& key,
                                                          const std::string& localPath,
                                                          const std::string& incomingSha256,
                                                          const std::optional<std::string>& generation) {
  return keepLocalEdit(key, localPath, incomingSha256, lastSyncedOf(key, generation));
}

// The advice of a conflict: what to look at, and both ways out.
inline std::string conflictAdvice(const std::string& key) {
  return "see 'vorly diff -k " + key + "'; 'vorly push -k " + key + "' keeps yours, 'vorly pull -k " + key +
         "' takes the account's (yours kept as a backup)";
}

// Writes content that arrived for the key over the local file at `target`:
// the folders above it made, a local edit kept first (keepLocalEditOf), a new
// file made with newFileMode(accountMode), its folder flushed at once or by
// the StateBatch alive. Gives the backup's path, if one was made. The sync
// state is left to the caller.
Result<std::optional<std::string>> writeIncoming(const std::string& key, const std::string& target,
                                                 const std::string& content,
                                                 std::optional<unsigned> accountMode,
                                                 const std::optional<std::string>& generation);

// How content staged with stageIncoming ended.
struct IncomingPlacement {
  Placement placement = Placement::failed;
  Status status;                      // why it was not placed
  std::optional<std::string> backup;  // of the local edit it replaced
};

// writeIncoming for a run that puts its files in place together (through
// stagedReplacements(), or at once without a StateBatch): the content is
// written beside its place now, and placed with the others unless the local
// file changed after it was looked at here: then it is left alone. `done` is
// told once the file's folder is flushed; an error returned means nothing
// was staged and `done` is never told.
Status stageIncoming(const std::string& key, const std::string& target, const std::string& content,
                     std::optional<unsigned> accountMode, const std::optional<std::string>& generation,
                     std::function<void(IncomingPlacement)> done);

}  // namespace api
