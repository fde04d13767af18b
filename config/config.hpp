// The registry file "~/.vorly.json": the access token and the tracked files.
// Each operation loads its own record, changes it in memory and stores it
// whole at its end. Load and Store return their failures as Errors of their
// own kinds, whose texts are the whole messages that the user sees.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.hpp"

namespace config {

struct ConfigurationConfig {
  std::string Key;   // the file's name in the account; compared byte for byte
  std::string Path;  // the file's path on this machine, as recorded
};

struct configuration {
  std::string AccessToken;  // empty when nobody is logged in
  // No list (written "null") differs from an empty list (written "[]").
  std::optional<std::vector<ConfigurationConfig>> Configs;
};

// "~/.vorly.json" expanded; empty when there is no home directory.
std::string getConfigFilePath();

// Whether anything at all is at getConfigFilePath().
bool Exists();

// The record in the file, or an empty token and an empty list when there is
// no file. A file that cannot be read or decoded gives the Error
// kRegistryUnreadable "Unable to read config file. May be corrupted.\n".
Result<configuration> Load();

// Writes the record to the file, replacing it whole. A failure gives the
// Error kRegistryUnwritable whose text is the failed step's error (naming the
// path and the system's reason) and a line feed.
Status Store(const configuration& conf);

// A copy of the first entry whose key equals `key` byte for byte; failing
// that, the file's entry in a tracked folder (folderFileEntry); or an error.
Result<ConfigurationConfig> DotfileInfo(const configuration& conf, std::string_view key);

// A tracked folder is an entry whose key ends in "/" (PREFIX/) and whose
// path is the folder's. The key PREFIX/REL of a path REL inside it is that
// file's, at the folder's path, "/" and REL: the entry made for it, when the
// registry has such a folder and REL is a path inside a folder (no empty,
// "." or ".." names).
std::optional<ConfigurationConfig> folderFileEntry(const configuration& conf, std::string_view key);

// The entries of a record by key, for many lookups in a row: each key finds
// the first entry with exactly that key, as DotfileInfo does, in constant
// time. It reads the record it was made for, which must outlive it.
class KeyIndex {
 public:
  explicit KeyIndex(const configuration& conf);

  // The first entry whose key equals `key` byte for byte, or else the
  // entry of a file in a tracked folder (folderFileEntry), or null.
  const ConfigurationConfig* find(std::string_view key);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  const configuration& conf_;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> firstByKey_;
  std::size_t indexed_ = 0;  // entries of the list taken in so far
  std::deque<ConfigurationConfig> derived_;  // folder files' entries found, kept in place
};

// Appends an entry at the end of the list (making the list if there is none).
void appendEntry(configuration& conf, std::string key, std::string path);

// Removes the first entry whose key equals `key`; later ones stay.
void removeEntry(configuration& conf, std::string_view key);

// Pure: the file's text, in its fixed indented layout, no final line feed.
std::string encodeRegistry(const configuration& conf);

// Pure: the record in a registry text (first JSON value only), or an error.
Result<configuration> decodeRegistry(std::string_view text);

}  // namespace config
