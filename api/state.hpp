// What this machine last sent or received for each key: the content's
// SHA-256 and its permission bits, in the state file
// $XDG_STATE_HOME/vorly/state (~/.local/state/vorly/state by default). The
// file only helps: a missing, unreadable or unwritable one is no error of
// any command; the commands then know nothing of the last sync.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace api {

struct SyncRecord {
  std::string sha256;            // lower-case hex
  std::optional<unsigned> mode;  // permission bits, when known
};

struct SyncState {
  bool known = false;  // false: no state file could be read
  std::map<std::string, SyncRecord> records;
};

// The folder that holds the state file and the backups: $XDG_STATE_HOME/vorly
// when that is absolute, otherwise ~/.local/state/vorly; nullopt when there
// is no home directory either.
std::optional<std::string> stateDirectory();

// The state folder, made when missing (but never the home directory or
// $XDG_STATE_HOME itself); an error when it cannot be.
Result<std::string> makeStateDirectory();

SyncState loadSyncState();

// Writes the state file whole, atomically; false when it cannot.
bool storeSyncState(const SyncState& state);

// The record of one key, or nullopt.
std::optional<SyncRecord> lastSynced(const SyncState& state, const std::string& key);

// Loads, sets the key's record and stores, ignoring any failure.
void recordSynced(const std::string& key, SyncRecord record);
void forgetSynced(const std::string& key);

// Pure: the state file's text and back. The text is line-based, one line
// per key: the digest, the mode ("-" when unknown) and the key with every
// byte but A-Z a-z 0-9 - . _ ~ percent-encoded, so any key fits on a line.
std::string encodeSyncState(const SyncState& state);
std::optional<SyncState> decodeSyncState(std::string_view text);

}  // namespace api
