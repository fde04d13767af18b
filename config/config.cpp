#include "config/config.hpp"

#include <cstdlib>
#include <sys/stat.h>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"

namespace config {

namespace {

using Json = nlohmann::ordered_json;

// Each decoder fills its field from a JSON value and says whether the value
// was of the right kind. Null leaves the field as it was.
bool decodeText(const Json& value, std::string& field) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  field = value.get_ref<const std::string&>();
  return true;
}

// The members of an object in document order, repeated names included.
const Json::object_t& membersOf(const Json& object) { return *object.get_ptr<const Json::object_t*>(); }

bool decodeEntry(const Json& value, ConfigurationConfig& entry) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [name, member] : membersOf(value)) {
    if (jsonNameMatches(name, "key")) {
      if (!decodeText(member, entry.Key)) return false;
    } else if (jsonNameMatches(name, "path")) {
      if (!decodeText(member, entry.Path)) return false;
    }
  }
  return true;
}

bool decodeList(const Json& value, std::optional<std::vector<ConfigurationConfig>>& list) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  // Elements are decoded into the entries already there, as Go decodes a
  // repeated member into the slice the first one filled.
  if (!list) list.emplace();
  list->resize(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (!decodeEntry(value[i], (*list)[i])) return false;
  }
  return true;
}

[[noreturn]] void failCorrupt() {
  writeErr("Unable to read config file. May be corrupted.\n");
  std::exit(1);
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
  if (!path) return "";
  return path.value();
}

bool Exists() {
  struct stat status;
  return ::stat(getConfigFilePath().c_str(), &status) == 0;
}

configuration Load() {
  if (!Exists()) return configuration{"", std::vector<ConfigurationConfig>{}};
  Result<std::string> text = readWholeFile(getConfigFilePath());
  if (!text) failCorrupt();
  Result<configuration> conf = decodeRegistry(text.value());
  if (!conf) failCorrupt();
  return std::move(conf.value());
}

void Store(const configuration& conf) {
  if (Status error = replaceFile(getConfigFilePath(), encodeRegistry(conf), 0600)) {
    writeErr(error->text + "\n");
    std::exit(2);
  }
}

Result<ConfigurationConfig> DotfileInfo(const configuration& conf, std::string_view key) {
  if (conf.Configs) {
    for (const ConfigurationConfig& entry : *conf.Configs) {
      if (entry.Key == key) return entry;
    }
  }
  return Error{"no tracked file with that key"};
}

void appendEntry(configuration& conf, std::string key, std::string path) {
  if (!conf.Configs) conf.Configs.emplace();
  conf.Configs->push_back(ConfigurationConfig{std::move(key), std::move(path)});
}

void removeEntry(configuration& conf, std::string_view key) {
  if (!conf.Configs) return;
  for (auto it = conf.Configs->begin(); it != conf.Configs->end(); ++it) {
    if (it->Key == key) {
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
  Result<Json> document = parseFirstJsonValue(text);
  if (!document) return document.error();
  const Json& root = document.value();
  configuration conf;  // no list until a "configs" array says otherwise
  if (root.is_null()) return conf;
  if (!root.is_object()) return Error{"the registry is not a JSON object"};
  for (const auto& [name, member] : membersOf(root)) {
    if (jsonNameMatches(name, "accessToken")) {
      if (!decodeText(member, conf.AccessToken)) return Error{"accessToken is not a text"};
    } else if (jsonNameMatches(name, "configs")) {
      if (!decodeList(member, conf.Configs)) return Error{"configs is not a list of entries"};
    }
  }
  return conf;
}

}  // namespace config
