// What this machine last sent or received for each key: the content's
// SHA-256, its permission bits, the identity of the account's file it came
// from or went to, and the local file's stamp at that moment, in the state file
// $XDG_STATE_HOME/vorly/state (~/.local/state/vorly/state by default). The
// file only helps: a missing, unreadable or unwritable one is no error of
// any command; the commands then know nothing of the last sync.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/folder_flushes.hpp"
#include "platform/staged_replacements.hpp"

namespace api {

// What the file system says of a file without reading it. A file whose stamp
// equals the one recorded at the last sync still holds that content, as git's
// index assumes: every write changes the modification or change time.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  std::uint64_t inode = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` (symbolic links followed), or nullopt.
std::optional<FileStamp> stampOf(const std::string& path);

// The stamp worth recording: nullopt when the file's times are not older
// than the file system's clock now, since a write within the same clock
// tick would leave them unchanged.
std::optional<FileStamp> settledStampOf(const std::string& path);

struct SyncRecord {
  std::string sha256;            // lower-case hex
  std::optional<unsigned> mode;  // permission bits, when known
  // The account's identity of the file: a key removed and added again is
  // another file. Nullopt when the service did not say.
  std::optional<std::string> generation = std::nullopt;
  std::optional<FileStamp> stamp = std::nullopt;  // of the local file
};

// Whether the local file at `path` holds the record's content for sure by
// its stamp alone, without reading it.
bool stampMatches(const SyncRecord& record, const std::string& path);

struct SyncState {
  bool known = false;  // false: no state file could be read
  std::map<std::string, SyncRecord> records;
};

// The folder that holds the state file and the backups: $XDG_STATE_HOME/vorly
// when that is absolute, otherwise ~/.local/state/vorly; nullopt when there
// is no home directory either.
std::optional<std::string> stateDirectory();

// The state folder, made when missing (but never the home directory or
// $XDG_STATE_HOME itself) and given mode 0700; an error when it cannot be.
Result<std::string> makeStateDirectory();

SyncState loadSyncState();

// Writes the state file whole, atomically; false when it cannot.
bool storeSyncState(const SyncState& state);

// The record of one key, or nullopt.
std::optional<SyncRecord> lastSynced(const SyncState& state, const std::string& key);
// The same in the state as it is now: the StateBatch's, or the file's.
std::optional<SyncRecord> lastSynced(const std::string& key);

// Loads, sets the key's record and stores, ignoring any failure.
void recordSynced(const std::string& key, SyncRecord record);
void forgetSynced(const std::string& key);

// While one is alive, the state file is read at most once, and what
// recordSynced, forgetSynced and storeSyncState change is kept in memory
// (loadSyncState gives it) until commit(); so are the digests that
// rememberPlainDigest learns. commit() first puts the files staged with
// stagedReplacements() in place, and flushes the folders of those and of the
// files written with deferredFolderFlushes(), then writes the state file
// once: a record then never speaks of a file that a crash could still take
// back. The destructor commits what is left. A run that writes many files
// (sync) makes one; one made while another is alive leaves everything to
// that one.
class StateBatch {
 public:
  StateBatch();
  ~StateBatch();
  StateBatch(const StateBatch&) = delete;
  StateBatch& operator=(const StateBatch&) = delete;

  // Puts the files staged so far in place, their folders flushed; the state
  // file waits for commit().
  void placeFiles();
  void commit();

  struct Pending;  // what it keeps, in state.cpp

 private:
  std::unique_ptr<Pending> own_;  // none when an outer one serves
};

// The folder flushes of the StateBatch alive, for the files a run writes
// over their places: nullptr without one, so that each folder is flushed at once.
FolderFlushes* deferredFolderFlushes();

// The replacements of the StateBatch alive, for the files a run puts in
// place together: nullptr without one.
StagedReplacements* stagedReplacements();

// For rememberPlainDigest while a StateBatch is alive: keeps the pair for
// its commit, and says whether it did (false: no batch is alive).
bool deferPlainDigest(const std::string& cipherSha256, const std::string& plainSha256);
// A digest kept so, or nullopt.
std::optional<std::string> deferredPlainDigestOf(const std::string& cipherSha256);

// Pure: the state file's text and back. The text is line-based, one line
// per key: the digest, the mode, the file's identity, the stamp as
// "SIZE,MTIME-NS,INODE,CTIME-NS" (each "-" when unknown) and the key; the key
// and the identity with every byte but A-Z a-z 0-9 - . _ ~ percent-encoded,
// so anything fits on a line. The first format, without identity and stamp,
// is still read.
std::string encodeSyncState(const SyncState& state);
std::optional<SyncState> decodeSyncState(std::string_view text);

}  // namespace api
