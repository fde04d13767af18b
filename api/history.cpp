// history and restore: the versions that the account keeps of a key, and
// one of them brought back onto this machine.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/sync.hpp"
#include "api/sync_steps.hpp"
#include "config/config.hpp"
#include "crypto/content_stream.hpp"
#include "platform/json.hpp"
#include "platform/json_object.hpp"
#include "platform/local_files.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace api {
namespace {

struct VersionEntry {
  std::int64_t version = 0;
  std::string sha256;
  std::int64_t size = 0;
  std::string modified;
  std::string mode;
  bool encrypted = false;  // as the service tells; a service that does not tells none
};

// The size that the user stored: on an encrypted version the plaintext's,
// which the format makes exact.
std::int64_t storedSize(const VersionEntry& entry) {
  if (!entry.encrypted || entry.size < 0) return entry.size;
  std::optional<std::uint64_t> plain = crypto::plainSizeOf(static_cast<std::uint64_t>(entry.size));
  return plain ? static_cast<std::int64_t>(*plain) : entry.size;
}

bool decodeVersion(JsonReader& reader, VersionEntry& entry) {
  reader.enterObject();
  std::string name;
  while (reader.nextMember(name)) {
    bool read = jsonNameMatches(name, "version")     ? readIntegerMember(reader, entry.version)
                : jsonNameMatches(name, "sha256")    ? readStringMember(reader, entry.sha256)
                : jsonNameMatches(name, "size")      ? readIntegerMember(reader, entry.size)
                : jsonNameMatches(name, "modified")  ? readStringMember(reader, entry.modified)
                : jsonNameMatches(name, "mode")      ? readStringMember(reader, entry.mode)
                : jsonNameMatches(name, "encrypted") ? readBooleanMember(reader, entry.encrypted)
                                                     : reader.skipValue();
    if (!read) return false;
  }
  return !reader.failed();
}

// The versions of a well-formed JSON array; elements that are no objects are
// passed over. Anything else gives none.
std::vector<VersionEntry> decodeVersions(std::string_view body) {
  std::vector<VersionEntry> versions;
  // The entry is appended before it is decoded, so broken input can leave a half-filled one at the
  // end. Clearing everything when the array is not whole keeps such an entry from being listed.
  bool whole = readWholeArray(body, [&](JsonReader& reader) {
    if (reader.peek() != JsonReader::Kind::Object) return reader.skipValue();
    return decodeVersion(reader, versions.emplace_back());
  });
  if (!whole) return {};
  return versions;
}

std::string versionsEndpoint(const std::string& key) { return fileEndpointOf(key) + "/versions"; }

}  // namespace

namespace {

// Whether the local file holds the version: on an encrypted account the
// version's digest is its ciphertext's, known here by the plaintext's.
bool holdsLocal(const VersionEntry& entry, const std::string& localSha256) {
  return !localSha256.empty() && plainDigestOf(entry.sha256).value_or(entry.sha256) == localSha256;
}

// The versions as one JSON object: the key, and each version with its
// details, whether it is the current one and whether the local file holds it.
std::string historyJson(const std::string& key, const std::vector<VersionEntry>& versions,
                        const std::string& localSha256) {
  std::string out;
  {
    JsonObjectWriter history(out);
    history.text("key", key);
    std::string& list = history.member("versions");
    list += '[';
    for (std::size_t i = 0; i < versions.size(); ++i) {
      const VersionEntry& v = versions[i];
      if (i > 0) list += ',';
      JsonObjectWriter entry(list);
      entry.number("version", v.version);
      entry.text("sha256", v.sha256);
      entry.number("size", storedSize(v));
      entry.text("modified", v.modified);
      if (!v.mode.empty()) entry.text("mode", v.mode);
      entry.boolean("current", i == 0);
      entry.boolean("local", holdsLocal(v, localSha256));
    }
    list += ']';
  }
  return out + "\n";
}

// The widest text of a column, and two blanks after it.
template <typename Text>
std::size_t columnWidth(const std::vector<VersionEntry>& versions, std::size_t least, Text text) {
  std::size_t width = least;
  for (const VersionEntry& v : versions) width = std::max(width, text(v).size() + 2);
  return width;
}

}  // namespace

Status History(const std::string& key, bool json) {
  SharedConnection connection;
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
  if (json) {
    writeOut(historyJson(key, versions, localSha256));
    return Status::success();
  }
  // Each column as wide as its widest entry needs, so that none runs into the next.
  auto number = [](const VersionEntry& v) { return std::to_string(v.version); };
  auto size = [](const VersionEntry& v) { return readableSize(storedSize(v)); };
  std::size_t numberWidth = columnWidth(versions, 6, number);
  std::size_t sizeWidth = columnWidth(versions, 14, size);
  writeOut("Versions of " + key + ", newest first:\n");
  for (std::size_t i = 0; i < versions.size(); ++i) {
    const VersionEntry& v = versions[i];
    std::string line = padRight(number(v), " ", numberWidth) + v.modified + "  " +
                       padRight(size(v), " ", sizeWidth) + padRight(v.mode.empty() ? "-" : v.mode, " ", 6) +
                       v.sha256.substr(0, 12);
    if (i == 0) line += "  current";
    if (holdsLocal(v, localSha256)) line += "  (the local file)";
    writeOut(line + "\n");
  }
  return Status::success();
}

Status Restore(const std::string& key, std::int64_t version) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  // Asked first: a key the account lacks gets the service's refusal, not
  // advice to pull what is not there.
  Result<Answer> answer = authenticatedRequest(
      conf.AccessToken, "GET", versionsEndpoint(key) + "/" + std::to_string(version), nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  Result<config::ConfigurationConfig> entry = trackedEntry(conf, key);
  if (!entry.ok()) return entry.error();
  const std::string& recorded = entry.value().Path;
  Result<std::string> expanded = expandHome(recorded);
  if (!expanded.ok()) return Error{key + " is a known key but " + recorded + " cannot be written."};
  const std::string& target = expanded.value();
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
