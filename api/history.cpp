// history and restore: the versions that the account keeps of a key, and
// one of them brought back onto this machine.
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/sync.hpp"
#include "api/sync_steps.hpp"
#include "config/config.hpp"
#include "platform/json.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"

namespace api {
namespace {

struct VersionEntry {
  std::int64_t version = 0;
  std::string sha256;
  std::int64_t size = 0;
  std::string modified;
  std::string mode;
};

// A whole number that fits; any other number (or kind) is passed over and
// leaves the field as it was.
bool readInteger(JsonReader& reader, std::int64_t& field) {
  if (reader.peek() != JsonReader::Kind::Number) return reader.skipValue();
  std::string_view text;
  if (!reader.readNumber(text)) return false;
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure == std::errc() && end == text.data() + text.size()) field = value;
  return true;
}

bool decodeVersion(JsonReader& reader, VersionEntry& entry) {
  reader.enterObject();
  std::string name;
  while (reader.nextMember(name)) {
    bool read = jsonNameMatches(name, "version")    ? readInteger(reader, entry.version)
                : jsonNameMatches(name, "sha256")   ? readStringMember(reader, entry.sha256)
                : jsonNameMatches(name, "size")     ? readInteger(reader, entry.size)
                : jsonNameMatches(name, "modified") ? readStringMember(reader, entry.modified)
                : jsonNameMatches(name, "mode")     ? readStringMember(reader, entry.mode)
                                                    : reader.skipValue();
    if (!read) return false;
  }
  return !reader.failed();
}

// The versions of a well-formed JSON array; elements that are no objects are
// passed over. Anything else gives none.
std::vector<VersionEntry> decodeVersions(std::string_view body) {
  std::vector<VersionEntry> versions;
  bool whole = readWholeArray(body, [&](JsonReader& reader) {
    if (reader.peek() != JsonReader::Kind::Object) return reader.skipValue();
    return decodeVersion(reader, versions.emplace_back());
  });
  if (!whole) return {};
  return versions;
}

std::string versionsEndpoint(const std::string& key) { return fileEndpointOf(key) + "/versions"; }

}  // namespace

Status History(const std::string& key) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "GET", versionsEndpoint(key), nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  std::vector<VersionEntry> versions = decodeVersions(answer.value().body);

  // The version that the local file holds, when this machine tracks the key.
  std::string localSha256;
  if (Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key); entry.ok()) {
    Result<std::string> path = expandHome(entry.value().Path);
    Result<std::string> digest = path.ok() ? sha256OfFile(path.value()) : path;
    if (digest.ok()) localSha256 = digest.value();
  }
  writeOut("Versions of " + key + ", newest first:\n");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const VersionEntry& v = versions[i];
    std::string line = padRight(std::to_string(v.version), " ", 6) + v.modified + "  " +
                       padRight(std::to_string(v.size) + (v.size == 1 ? " byte" : " bytes"), " ", 14) +
                       padRight(v.mode.empty() ? "-" : v.mode, " ", 6) + v.sha256.substr(0, 12);
    if (i == 0) line += "  current";
    // On an encrypted account the version's digest is its ciphertext's.
    std::string plainSha256 = plainDigestOf(v.sha256).value_or(v.sha256);
    if (!localSha256.empty() && plainSha256 == localSha256) line += "  (the local file)";
    writeOut(line + "\n");
  }
  return Status::success();
}

Status Restore(const std::string& key, std::int64_t version) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<config::ConfigurationConfig> entry = trackedEntry(conf, key);
  if (!entry.ok()) return entry.error();
  const std::string& recorded = entry.value().Path;
  Result<std::string> expanded = expandHome(recorded);
  if (!expanded.ok()) return Error{key + " is a known key but " + recorded + " cannot be written."};
  const std::string& target = expanded.value();

  Result<Answer> answer = authenticatedRequest(
      conf.AccessToken, "GET", versionsEndpoint(key) + "/" + std::to_string(version), nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  Result<std::string> plain = plainContentOf(conf.AccessToken, key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  Result<std::optional<std::string>> kept =
      writeIncoming(key, target, plain.value(), fileModeOf(answer.value()), generationOf(answer.value()));
  if (!kept.ok()) return kept.error();
  // The sync state stays as it was: the restored content is a local change
  // until it is pushed.
  writeOut("Restored version " + std::to_string(version) + " of " + key + " to " + recorded + ".\n");
  if (kept.value()) writeOut("The content it replaced is kept in " + *kept.value() + ".\n");
  writeOut("Run 'vorly push -k " + key + "' to make it the account's current version.\n");
  return Status::success();
}

}  // namespace api
