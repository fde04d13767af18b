/*
 * Reads the registry from its JSON file into a record, looks entries up in it, edits it in memory
 * and writes it back whole. Load goes through decodeRegistry and its decoders, which share one
 * reader cursor, so each must consume exactly the value it stands on. They keep only the members
 * they know, so a load followed by a store drops the others. Lookups try an exact key before a
 * tracked folder, and the first match in list order wins. KeyIndex gives the same answers as
 * DotfileInfo from a map it fills as the list grows.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include "platform/folder_walk.hpp"
#include "platform/json.hpp"
#include "platform/local_files.hpp"
#include "platform/paths.hpp"

namespace config {

namespace {

// Each decoder fills its field from the JSON value at the reader's cursor and
// says whether the value was well-formed and of the right kind. Null leaves
// the field as it was; members with other names are skipped whatever they
// hold.
bool decodeText(JsonReader& reader, std::string& field) {
  switch (reader.peek()) {
    case JsonReader::Kind::Null: return reader.skipValue();
    case JsonReader::Kind::String: return reader.readString(field);
    default: return false;
  }
}

bool decodeEntry(JsonReader& reader, ConfigurationConfig& entry) {
  if (reader.peek() == JsonReader::Kind::Null) return reader.skipValue();
  if (!reader.enterObject()) return false;
  std::string name;
  while (reader.nextMember(name)) {
    bool decoded = jsonNameMatches(name, "key")    ? decodeText(reader, entry.Key)
                   : jsonNameMatches(name, "path") ? decodeText(reader, entry.Path)
                                                   : reader.skipValue();
    if (!decoded) return false;
  }
  return !reader.failed();
}

bool decodeList(JsonReader& reader, std::optional<std::vector<ConfigurationConfig>>& list) {
  if (reader.peek() == JsonReader::Kind::Null) return reader.skipValue();
  if (!reader.enterArray()) return false;
  // Elements are decoded into the entries already there, as a repeated
  // "configs" member refills the list the first one made.
  if (!list) list.emplace();
  // The count, not the list's size, says how many elements this array had. If a first "configs"
  // held three entries and a second holds one with only a path, that entry keeps the first one's
  // key and takes the new path, and the resize drops the other two.
  std::size_t count = 0;
  while (reader.nextElement()) {
    if (count == list->size()) list->emplace_back();
    if (!decodeEntry(reader, (*list)[count])) return false;
    ++count;
  }
  if (reader.failed()) return false;
  list->resize(count);
  return true;
}

Error unreadable() {
  return Error{"Unable to read config file. May be corrupted.\n", ErrorKind::kRegistryUnreadable};
}

void appendEntryText(std::string& out, const ConfigurationConfig& entry) {
  out += "    {\n";
  out += "      \"key\": " + jsonQuote(entry.Key) + ",\n";
  out += "      \"path\": " + jsonQuote(entry.Path) + "\n";
  out += "    }";
}

}  // namespace

std::string getConfigFilePath() {
  Result<std::string> path = expandHome("~/.vorly.json");
  // stat fails on an empty path, so without a home directory Exists says no and Load gives the
  // logged-out record instead of an error.
  if (!path.ok()) return "";
  return path.value();
}

bool Exists() {
  struct stat status;
  return ::stat(getConfigFilePath().c_str(), &status) == 0;
}

Result<configuration> Load() {
  if (!Exists()) return configuration{"", std::vector<ConfigurationConfig>{}};
  Result<std::string> text = readWholeFile(getConfigFilePath());
  if (!text.ok()) return unreadable();
  Result<configuration> conf = decodeRegistry(text.value());
  if (!conf.ok()) return unreadable();
  return conf;
}

Status Store(const configuration& conf) {
  // Mode 0600 keeps the access token readable by the file's owner alone.
  if (Status error = writeFileAtomically(getConfigFilePath(), encodeRegistry(conf), 0600); !error.ok()) {
    return Error{error.error().text + "\n", ErrorKind::kRegistryUnwritable};
  }
  return Status::success();
}

Result<ConfigurationConfig> DotfileInfo(const configuration& conf, std::string_view key) {
  if (conf.Configs) {
    for (const ConfigurationConfig& entry : *conf.Configs) {
      if (entry.Key == key) return entry;
    }
  }
  // Reached only without an exact match, so a file with an entry of its own keeps that path even
  // inside a tracked folder.
  if (std::optional<ConfigurationConfig> inFolder = folderFileEntry(conf, key)) return *inFolder;
  return Error{"no tracked file with that key"};
}

// With an entry "nvim/" at "~/.config/nvim", the key "nvim/lua/a.lua" leaves the rest "lua/a.lua"
// and gives the path "~/.config/nvim/lua/a.lua". The entry is built for the caller and not added
// to the record.
std::optional<ConfigurationConfig> folderFileEntry(const configuration& conf, std::string_view key) {
  if (!conf.Configs) return std::nullopt;
  for (const ConfigurationConfig& entry : *conf.Configs) {
    const std::string& prefix = entry.Key;
    if (prefix.size() < 2 || prefix.back() != '/' || key.size() <= prefix.size()) continue;
    if (key.substr(0, prefix.size()) != prefix) continue;
    std::string_view rest = key.substr(prefix.size());
    // The first folder whose prefix fits decides: a bad rest ends the search, and later folders
    // are not tried.
    if (!isFolderRelativePath(rest)) return std::nullopt;
    return ConfigurationConfig{std::string(key), entry.Path + "/" + std::string(rest)};
  }
  return std::nullopt;
}

KeyIndex::KeyIndex(const configuration& conf) : conf_(conf) {
  if (conf.Configs) firstByKey_.reserve(conf.Configs->size());
}

// The index holds positions, which survive the list's growth but not a removal: make a new index
// after removeEntry. A returned pointer into the list is good only until the list next changes.
const ConfigurationConfig* KeyIndex::find(std::string_view key) {
  if (!conf_.Configs) return nullptr;
  // Entries appended since the last lookup count too; emplace keeps the
  // first position of a key that is there twice.
  const std::vector<ConfigurationConfig>& entries = *conf_.Configs;
  for (; indexed_ < entries.size(); ++indexed_) firstByKey_.emplace(entries[indexed_].Key, indexed_);
  auto found = firstByKey_.find(key);
  if (found != firstByKey_.end()) return &entries[found->second];
  std::optional<ConfigurationConfig> inFolder = folderFileEntry(conf_, key);
  if (!inFolder) return nullptr;
  // A deque leaves its elements in place when it grows at the end, so pointers given out earlier
  // stay good for the life of the index.
  return &derived_.emplace_back(std::move(*inFolder));
}

void appendEntry(configuration& conf, std::string key, std::string path) {
  if (!conf.Configs) conf.Configs.emplace();
  conf.Configs->push_back(ConfigurationConfig{std::move(key), std::move(path)});
}

void removeEntry(configuration& conf, std::string_view key) {
  if (!conf.Configs) return;
  for (auto it = conf.Configs->begin(); it != conf.Configs->end(); ++it) {
    if (it->Key == key) {
      // erase invalidates the iterator, so the loop must end here. A later entry with the same key
      // is what lookups find next.
      conf.Configs->erase(it);
      return;
    }
  }
}

std::string encodeRegistry(const configuration& conf) {
  std::string out = "{\n";
  out += "  \"accessToken\": " + jsonQuote(conf.AccessToken) + ",\n";
  out += "  \"configs\": ";
  if (!conf.Configs) {
    out += "null";
  } else if (conf.Configs->empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (size_t i = 0; i < conf.Configs->size(); ++i) {
      if (i > 0) out += ",\n";
      appendEntryText(out, (*conf.Configs)[i]);
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

Result<configuration> decodeRegistry(std::string_view text) {
  // Only the first value counts: whatever follows it is never looked at.
  JsonReader reader(text);
  configuration conf;  // no list until a "configs" array says otherwise
  // A bare null is an empty record without a list, whereas Load's answer for a missing file has an
  // empty one.
  if (reader.peek() == JsonReader::Kind::Null) {
    if (!reader.skipValue()) return Error{"the registry is no JSON text"};
    return conf;
  }
  if (!reader.enterObject()) return Error{"the registry is not a JSON object"};
  std::string name;
  while (reader.nextMember(name)) {
    if (jsonNameMatches(name, "accessToken")) {
      if (!decodeText(reader, conf.AccessToken)) return Error{"accessToken is not a text"};
    } else if (jsonNameMatches(name, "configs")) {
      if (!decodeList(reader, conf.Configs)) return Error{"configs is not a list of entries"};
    } else if (!reader.skipValue()) {
      break;
    }
  }
  if (reader.failed()) return Error{"the registry is no well-formed JSON text"};
  return conf;
}

}  // namespace config
