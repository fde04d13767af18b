#include "server/service/file_handlers.hpp"

#include <algorithm>
#include <functional>
#include <string_view>
#include <utility>

#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "server/service/encryption_handlers.hpp"
#include "server/service/upload_size.hpp"
#include "server/service/validation.hpp"
#include "server/service/versions.hpp"

namespace server {
namespace {

// Beside its key and default path, an entry's names, digest, size, time,
// mode and generation take under this many bytes.
constexpr std::size_t kEntryBytes = 240;

// The list written in one pass as the store reads it, each entry straight
// from the row: no list of copies in between. Into one buffer with room
// for as many files as the account may hold, each of a usual size, so that
// it rarely moves as it grows; pages of it never written take no memory.
Result<std::string> fileListJson(Store& store, AccountId account, std::size_t maxFiles) {
  constexpr std::size_t kReservedAtMost = 16 * 1024 * 1024;
  std::string json;
  json.reserve(std::min(kReservedAtMost, 2 + maxFiles * (kEntryBytes + 64)));
  json += '[';
  Status listed = store.visitFileSummaries(account, [&](const FileSummaryView& entry) {
    if (json.size() > 1) json += ',';
    json += "{\"key\":";
    appendJsonQuoted(json, entry.key);
    json += ",\"defaultPath\":";
    appendJsonQuoted(json, entry.defaultPath);
    appendDetailsJsonMembers(json, entry.sha256, entry.size, entry.modified, entry.mode);
    if (!entry.generation.empty()) {
      json += ",\"generation\":";
      appendJsonQuoted(json, entry.generation);
    }
    json += '}';
  });
  if (!listed.ok()) return listed.error();
  json += ']';
  return json;
}

// The list's entity tag: the store's tag and the form the list is written
// in ("-1"), to be counted up when the form changes, so that a client's copy
// of the list in an earlier form is never taken for the list.
std::string fileListEtag(const std::string& tag) { return "\"" + tag + "-1\""; }

// Whether an If-None-Match value names `etag`: "*", or a list of entity
// tags compared weakly (a "W/" prefix aside).
bool etagListNames(std::string_view value, std::string_view etag) {
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view item = trimHttpBlanks(value.substr(0, comma));
    if (item.rfind("W/", 0) == 0) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The refusal of an upload that does not fit, or nullopt when it did.
std::optional<Reply> notStored(const Context& context, Outcome outcome) {
  switch (outcome) {
    case Outcome::noRoom: return refusal(507, message::kNoRoom);
    case Outcome::tooManyFiles: return refusal(507, message::tooManyFiles(context.rules.quota.maxFiles));
    case Outcome::tooManyBytes: return refusal(507, message::tooManyBytes(context.rules.quota.maxBytes));
    default: return std::nullopt;
  }
}

// The answer to a stored upload: the file's generation, so that the client
// knows which file it synced with.
// With the stored content's tag, as GET gives it, so that a client that
// sent it transformed (encrypted) need not hash it again to know it.
Reply storedReply(std::string generation, const Spool& content) {
  Reply reply = success();
  if (!generation.empty()) reply.headers.emplace_back("File-Generation", std::move(generation));
  reply.headers.emplace_back("ETag", "\"" + content.sha256() + "\"");
  return reply;
}

}  // namespace

Reply addFile(Context& context, const Session& session, const std::optional<std::string>& key,
              const std::string& defaultPath, const Spool& content,
              const std::optional<std::string>& fileMode) {
  if (auto refused = uploadTooLarge(content, context.maxUpload)) return *refused;
  if (!key) return refusal(400, message::kKeyLength);
  if (auto problem = keyProblem(*key)) return refusal(400, std::string(*problem));
  FileMode mode = parseFileMode(fileMode);
  if (!mode.valid) return refusal(400, message::kBadFileMode);
  std::string generation;
  SpooledContent spooled{content, mode.bits, &generation, uploadForm(content, defaultPath, std::nullopt)};
  auto added = context.store.addFileVersion(session.account, *key, defaultPath, spooled, context.rules.quota);
  if (!added.ok()) return serviceFailed(added.error());
  if (added.value() == Outcome::conflict) return refusal(409, message::kFileExists);
  if (auto refused = encryptionRefusal(added.value())) return *refused;
  if (auto refused = notStored(context, added.value())) return *refused;
  return storedReply(std::move(generation), content);
}

Reply replaceFile(Context& context, const Session& session, const std::string& key, const Spool& content,
                  const std::optional<std::string>& ifMatch, const std::optional<std::string>& fileMode,
                  const std::optional<std::string>& defaultPath,
                  const std::optional<std::string>& encryption) {
  if (auto refused = uploadTooLarge(content, context.maxUpload)) return *refused;
  FileMode mode = parseFileMode(fileMode);
  if (!mode.valid) return refusal(400, message::kBadFileMode);
  std::function<bool(const std::string&)> acceptsCurrent;
  if (ifMatch) acceptsCurrent = [&](const std::string& sha256) { return ifMatchNames(*ifMatch, sha256); };
  std::string generation;
  SpooledContent spooled{content, mode.bits, &generation, uploadForm(content, defaultPath, encryption),
                         defaultPath ? &*defaultPath : nullptr};
  auto replaced = context.store.replaceFileVersion(session.account, key, spooled, acceptsCurrent,
                                                   context.keepVersions, context.rules.quota);
  if (!replaced.ok()) return serviceFailed(replaced.error());
  if (replaced.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
  if (replaced.value() == Outcome::conflict) return refusal(412, message::kChangedElsewhere);
  if (auto refused = encryptionRefusal(replaced.value())) return *refused;
  if (auto refused = notStored(context, replaced.value())) return *refused;
  return storedReply(std::move(generation), content);
}

Reply fetchFile(Context& context, const Session& session, const std::string& key) {
  auto file = context.store.currentVersionToSend(session.account, key);
  if (!file.ok()) return serviceFailed(file.error());
  if (!file.value()) return refusal(404, message::kNoSuchFile);
  return versionReply(std::move(*file.value()));
}

Reply removeFile(Context& context, const Session& session, const std::string& key) {
  auto removed = context.store.removeFile(session.account, key);
  if (!removed.ok()) return serviceFailed(removed.error());
  if (removed.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
  if (auto refused = notStored(context, removed.value())) return *refused;
  return success();
}

Reply listFiles(Context& context, const Session& session, const std::optional<std::string>& ifNoneMatch) {
  auto before = context.store.fileListTag(session.account);
  if (!before.ok()) return serviceFailed(before.error());
  std::string etag = before.value().empty() ? std::string() : fileListEtag(before.value());
  if (!etag.empty() && ifNoneMatch && etagListNames(*ifNoneMatch, etag)) {
    Reply unchanged;
    unchanged.status = 304;
    unchanged.headers.emplace_back("ETag", etag);
    return unchanged;
  }
  auto json = fileListJson(context.store, session.account, context.rules.quota.maxFiles);
  if (!json.ok()) return serviceFailed(json.error());
  Reply reply = success(std::move(json.value()));
  reply.contentType = "application/json";
  // Named only when the tag read again is the same: a tag never comes back,
  // so no change came between the two reads and the list is the one it names.
  // A tag that cannot be read again leaves the list unnamed, not untold.
  auto after = context.store.fileListTag(session.account);
  bool sameTag = after.ok() && after.value() == before.value();
  if (!etag.empty() && sameTag) reply.headers.emplace_back("ETag", etag);
  return reply;
}

}  // namespace server
