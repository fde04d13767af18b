/*
 * The two handlers ask the store by account and key, so a file of another account is simply not
 * found. A store error goes to serviceFailed, and an empty result becomes a 404. A version's
 * details then leave either as JSON members, through appendDetailsJsonMembers, or as headers,
 * through versionReply; both share modeText, so a mode reads the same in either place.
 */
#include "server/service/versions.hpp"

#include <charconv>
#include <ctime>

#include "platform/ascii.hpp"
#include "platform/file_mode.hpp"
#include "platform/json.hpp"

namespace server {

// Empty bits alone are ambiguous: no header gives valid with no bits, a malformed one gives not
// valid with no bits. Callers must look at `valid` first.
FileMode parseFileMode(const std::optional<std::string>& header) {
  if (!header) return {};
  std::optional<unsigned> bits = parseOctalMode(*header);
  return {bits.has_value(), bits};
}

std::string modeText(unsigned bits) { return octalModeText(bits); }

bool ifMatchNames(std::string_view header, std::string_view sha256) {
  // The star counts only as the entire value; as one entry of a list it matches nothing.
  if (trimHttpBlanks(header) == "*") return true;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view tag = trimHttpBlanks(header.substr(0, comma));
    // The two extra characters are the quotes. Testing the size first also keeps front and back
    // off an empty tag, as between two commas. A weak tag, W/"...", is longer and does not match.
    if (tag.size() == sha256.size() + 2 && tag.front() == '"' && tag.back() == '"' &&
        tag.substr(1, sha256.size()) == sha256) {
      return true;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

namespace {

// The date of a day counted from 1970-01-01, in the proleptic Gregorian
// calendar, reckoned in 400-year eras of 146,097 days that begin on a
// 1 March, so that the leap day ends a year.
struct Date {
  std::int64_t year;
  int month;
  int day;
};

// Day 0 as an example: shifted is 719468, era 4, dayOfEra 135080, yearOfEra 369 and dayOfYear 306.
// That gives monthFromMarch 10 and day 1, so January, and the year 369 + 1600 + 1 = 1970.
Date dateOfDay(std::int64_t days) {
  std::int64_t shifted = days + 719468;  // from 0000-03-01
  // Division truncates toward zero, so a negative count is first moved down to get the floor: -1
  // gives era -1, not 0.
  std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
  std::int64_t dayOfEra = shifted - era * 146097;
  // Takes the leap days out before dividing by 365. The last term keeps day 146096, the era's
  // final leap day, in year 399 instead of starting a year 400.
  std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // From March on, month lengths repeat as 31, 30, 31, 30, 31, which is 153 days for five months.
  std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
  int day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
  int month = static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
  // January and February close a year that began the March before, hence the extra 1.
  return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

void appendRfc3339(std::string& out, std::int64_t seconds) {
  // Rounds down for times before 1970 as well: -1 second is day -1 with 86399 seconds into it,
  // 23:59:59, so ofDay is never negative.
  std::int64_t days = seconds / 86400 - (seconds % 86400 < 0 ? 1 : 0);
  std::int64_t ofDay = seconds - days * 86400;
  Date date = dateOfDay(days);
  // The fixed text below has room for exactly four digits of year.
  if (date.year < 0 || date.year > 9999) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    out += text;
    return;
  }
  // Digit by digit, without the C library's time functions: a file list
  // writes one for every file.
  char text[] = "0000-00-00T00:00:00Z";
  // `end` is the index of the last digit, and digits are written from right to left with zeros in
  // front: put(6, 3, 2) sets text[6] to '3' and text[5] to '0'. The value must not be negative.
  auto put = [&](std::size_t end, std::int64_t value, int digits) {
    for (int i = 0; i < digits; ++i, value /= 10) {
      text[end - static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    }
  };
  put(3, date.year, 4);
  put(6, date.month, 2);
  put(9, date.day, 2);
  put(12, ofDay / 3600, 2);
  put(15, ofDay / 60 % 60, 2);
  put(18, ofDay % 60, 2);
  out.append(text, sizeof text - 1);
}

std::string rfc3339(std::int64_t seconds) {
  std::string out;
  appendRfc3339(out, seconds);
  return out;
}

void appendDetailsJsonMembers(std::string& json, std::string_view sha256, std::int64_t size,
                              std::int64_t modified, std::optional<unsigned> mode) {
  json += ",\"sha256\":";
  appendJsonQuoted(json, sha256);
  json += ",\"size\":";
  // A 64-bit number takes at most 20 characters with its sign, so to_chars cannot run out of room.
  char digits[24];
  auto written = std::to_chars(digits, digits + sizeof digits, size);
  json.append(digits, written.ptr);
  json += ",\"modified\":\"";
  appendRfc3339(json, modified);
  json += '"';
  if (!mode) return;
  json += ",\"mode\":";
  appendJsonQuoted(json, modeText(*mode));
}

void appendDetailsJsonMembers(std::string& json, const VersionDetails& details) {
  appendDetailsJsonMembers(json, details.sha256, details.size, details.modified, details.mode);
}

Reply versionReply(SpooledVersion version) {
  Reply reply = success();
  reply.content = std::move(version.content);
  reply.fill = std::move(version.fill);
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Default-Path", std::move(version.defaultPath));
  // Quoted as ifMatchNames expects it, so a client can send the value back unchanged as
  // "If-Match".
  reply.headers.emplace_back("ETag", "\"" + version.details.sha256 + "\"");
  if (version.details.mode) reply.headers.emplace_back("File-Mode", modeText(*version.details.mode));
  if (!version.generation.empty())
    reply.headers.emplace_back("File-Generation", std::move(version.generation));
  return reply;
}

Reply listFileVersions(Context& context, const Session& session, const std::string& key) {
  auto versions = context.store.listVersions(session.account, key);
  if (!versions.ok()) return serviceFailed(versions.error());
  if (!versions.value()) return refusal(404, message::kNoSuchFile);
  std::string json = "[";
  for (const VersionDetails& details : *versions.value()) {
    // More than the opening bracket means that an object is already there.
    if (json.size() > 1) json += ',';
    json += "{\"version\":" + std::to_string(details.version);
    appendDetailsJsonMembers(json, details);
    // Only where it holds: an account that never encrypted sees the list as before.
    if (details.encrypted) json += ",\"encrypted\":true";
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
  // The whole text must be a number: "3x" stops early, an empty text or an overflow fails, and
  // "-1" parses but is below 1. All of these get the same 404 as a version that does not exist.
  auto [end, failure] = std::from_chars(number.data(), number.data() + number.size(), version);
  if (failure != std::errc() || end != number.data() + number.size() || version < 1) {
    return refusal(404, message::kNoSuchVersion);
  }
  auto stored = context.store.storedVersion(session.account, key, version);
  if (!stored.ok()) return serviceFailed(stored.error());
  if (!stored.value()) return refusal(404, message::kNoSuchVersion);
  return versionReply(std::move(*stored.value()));
}

}  // namespace server
