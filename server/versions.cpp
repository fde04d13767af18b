/*
 * Answers requests for a file's versions and holds the helpers that such replies are built from:
 * matching of entity tags, text for times and modes, and JSON members. listFileVersions and
 * fetchFileVersion ask the store under the session's account, turn a store failure into
 * serviceFailed and an absent file or version into a 404, and leave the rest to the helpers.
 */
#include "server/versions.hpp"

#include <charconv>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/file_mode.hpp"
#include "platform/json.hpp"

namespace server {

FileMode parseFileMode(const std::optional<std::string>& header) {
  if (!header) return {};
  std::optional<unsigned> bits = parseOctalMode(*header);
  return {bits.has_value(), bits};
}

std::string modeText(unsigned bits) { return octalModeText(bits); }

// True when the header is a lone "*" or one tag of its comma-separated list is exactly the digest
// in double quotes. A weak tag such as W/"abc" does not match, because it starts with W.
bool ifMatchNames(std::string_view header, std::string_view sha256) {
  if (trimHttpBlanks(header) == "*") return true;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view tag = trimHttpBlanks(header.substr(0, comma));
    // The 2 is for the quotes. Comparing sizes first also keeps front() and back() from an empty
    // tag, as in "a,,b".
    if (tag.size() == sha256.size() + 2 && tag.front() == '"' && tag.back() == '"' &&
        tag.substr(1, sha256.size()) == sha256) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::string rfc3339(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm utc{};
  gmtime_r(&time, &utc);
  int year = utc.tm_year + 1900;
  char text[32];
  // The template below has room for four digits of the year, so other years go through strftime.
  if (year < 0 || year > 9999) {
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }
  // Digit by digit: a file list writes one for every file.
  std::string out = "0000-00-00T00:00:00Z";
  // Writes from the last digit to the first, with `end` the index of the last: put(6, 3, 2) sets
  // index 6 to "3" and index 5 to "0".
  auto put = [&](std::size_t end, int value, int digits) {
    for (int i = 0; i < digits; ++i, value /= 10) out[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(3, year, 4);
  put(6, utc.tm_mon + 1, 2);
  put(9, utc.tm_mday, 2);
  put(12, utc.tm_hour, 2);
  put(15, utc.tm_min, 2);
  put(18, utc.tm_sec, 2);
  return out;
}

// Starts with a comma, so the object must already hold a member, as "version" does in
// listFileVersions. Without a mode the member is left out, not written as null.
void appendDetailsJsonMembers(std::string& json, const VersionDetails& details) {
  json += ",\"sha256\":";
  appendJsonQuoted(json, details.sha256);
  json += ",\"size\":";
  json += std::to_string(details.size);
  json += ",\"modified\":";
  appendJsonQuoted(json, rfc3339(details.modified));
  if (!details.mode) return;
  json += ",\"mode\":";
  appendJsonQuoted(json, modeText(*details.mode));
}

Reply versionReply(SpooledVersion version) {
  Reply reply = success();
  reply.content = std::move(version.content);
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Default-Path", std::move(version.defaultPath));
  // The same quoted form that ifMatchNames compares with.
  reply.headers.emplace_back("ETag", "\"" + version.details.sha256 + "\"");
  if (version.details.mode) reply.headers.emplace_back("File-Mode", modeText(*version.details.mode));
  return reply;
}

Reply listFileVersions(Context& context, const Session& session, const std::string& key) {
  auto versions = context.store.listVersions(session.account, key);
  if (!versions.ok()) return serviceFailed(versions.error());
  // The result holds an optional: a failed result is the store's trouble, an empty optional means
  // no such file. A list without entries would still be answered, as "[]".
  if (!versions.value()) return refusal(404, message::kNoSuchFile);
  std::string json = "[";
  for (const VersionDetails& details : *versions.value()) {
    if (json.size() > 1) json += ',';
    json += "{\"version\":" + std::to_string(details.version);
    appendDetailsJsonMembers(json, details);
    json += '}';
  }
  json += ']';
  Reply reply = success(std::move(json));
  reply.contentType = "application/json";
  return reply;
}

Reply fetchFileVersion(Context& context, const Session& session, const std::string& key,
                       const std::string& number) {
  std::int64_t version = 0;
  auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), version);
  // from_chars stops at the first byte that does not belong to the number, so "3x" leaves `end`
  // short. Empty text, overflow, "0" and "-1" are refused too, with the same 404 as a version that
  // is not stored.
  if (failure != std::errc() || end != number.data() + number.size() || version < 1) {
    return refusal(404, message::kNoSuchVersion);
  }
  auto stored = context.store.storedVersion(session.account, key, version);
  if (!stored.ok()) return serviceFailed(stored.error());
  if (!stored.value()) return refusal(404, message::kNoSuchVersion);
  return versionReply(std::move(*stored.value()));
}

}  // namespace server
