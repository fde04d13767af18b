#include "server/files.hpp"

#include <vector>

#include "platform/json.hpp"
#include "server/validation.hpp"

namespace server {
namespace {

std::string fileListJson(const std::vector<FileEntry>& entries) {
  std::string json = "[";
  for (const FileEntry& entry : entries) {
    if (json.size() > 1) json += ',';
    json += "{\"key\":" + jsonQuote(entry.key) + ",\"defaultPath\":" + jsonQuote(entry.defaultPath) + "}";
  }
  json += ']';
  return json;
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

}  // namespace

Reply addFile(Context& context, const Session& session, const std::optional<std::string>& key,
              const std::string& defaultPath, const std::string& content) {
  if (!key) return refusal(400, message::kKeyLength);
  if (auto problem = keyProblem(*key)) return refusal(400, std::string(*problem));
  auto added = context.store.addFile(session.account, *key, defaultPath, content, context.rules.quota);
  if (!added.ok()) return serviceFailed(added.error());
  if (added.value() == Outcome::conflict) return refusal(409, message::kFileExists);
  if (auto refused = notStored(context, added.value())) return *refused;
  return success();
}

Reply replaceFile(Context& context, const Session& session, const std::string& key,
                  const std::string& content) {
  auto replaced = context.store.replaceFile(session.account, key, content, context.rules.quota);
  if (!replaced.ok()) return serviceFailed(replaced.error());
  if (replaced.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
  if (auto refused = notStored(context, replaced.value())) return *refused;
  return success();
}

Reply fetchFile(Context& context, const Session& session, const std::string& key) {
  auto file = context.store.file(session.account, key);
  if (!file.ok()) return serviceFailed(file.error());
  if (!file.value()) return refusal(404, message::kNoSuchFile);
  Reply reply = success(std::move(file.value()->content));
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Default-Path", std::move(file.value()->defaultPath));
  return reply;
}

Reply removeFile(Context& context, const Session& session, const std::string& key) {
  auto removed = context.store.removeFile(session.account, key);
  if (!removed.ok()) return serviceFailed(removed.error());
  if (removed.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
  if (auto refused = notStored(context, removed.value())) return *refused;
  return success();
}

Reply listFiles(Context& context, const Session& session) {
  auto entries = context.store.listFiles(session.account);
  if (!entries.ok()) return serviceFailed(entries.error());
  Reply reply = success(fileListJson(entries.value()));
  reply.contentType = "application/json";
  return reply;
}

}  // namespace server
