// The versions the service keeps of each file, and the headers that carry a
// version's details: ETag (the content's SHA-256), File-Mode (permission
// bits in octal) and If-Match (the version a replacement expects to replace).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/reply.hpp"
#include "server/service/accounts.hpp"
#include "server/service/context.hpp"
#include "server/store/store.hpp"

namespace server {

// Where a request's File-Mode header leaves the permission bits.
struct FileMode {
  bool valid = true;
  std::optional<unsigned> bits;  // nullopt: no header
};

// A File-Mode value: 1 to 4 octal digits naming permission bits (at most
// 0777). Anything else, an empty value included, is not valid.
FileMode parseFileMode(const std::optional<std::string>& header);

// The bits as File-Mode writes them: "0600".
std::string modeText(unsigned bits);

// Whether an If-Match value names the digest: "*", or one of its
// comma-separated entity tags is the digest in double quotes.
bool ifMatchNames(std::string_view header, std::string_view sha256);

// Seconds since the epoch as RFC 3339 text in UTC: "2026-12-20T08:03:01Z".
std::string rfc3339(std::int64_t seconds);
// The same text written at the end of `out`.
void appendRfc3339(std::string& out, std::int64_t seconds);

// The members "sha256", "size", "modified" and "mode" (when known) of a
// version's JSON object, each after a comma, written at the end of `json`.
void appendDetailsJsonMembers(std::string& json, const VersionDetails& details);
void appendDetailsJsonMembers(std::string& json, std::string_view sha256, std::int64_t size,
                              std::int64_t modified, std::optional<unsigned> mode);

// A version's content as GET on "/files/KEY" answers it, streamed from its
// spool: with "ETag", "Default-Path" and, when known, "File-Mode".
Reply versionReply(SpooledVersion version);

// GET on "/files/KEY/versions": a JSON array, newest first, of objects with
// "version", "sha256", "size", "modified" and "mode".
Reply listFileVersions(Context& context, const Session& session, const std::string& key);

// GET on "/files/KEY/versions/N": that version's content, as versionReply.
Reply fetchFileVersion(Context& context, const Session& session, const std::string& key,
                       const std::string& number);

}  // namespace server
