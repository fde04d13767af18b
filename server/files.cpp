/*
 * Answers the file requests: a handler makes at most one store call, under the session's account,
 * and maps its result to a reply. A store failure becomes serviceFailed, a conflict or a missing
 * file becomes a refusal, and what is left is success. That order must hold, since a result's
 * value may be read only once ok() has passed.
 */
#include "server/files.hpp"

#include <vector>

#include "platform/json.hpp"
#include "server/validation.hpp"

namespace server {
namespace {

std::string fileListJson(const std::vector<FileEntry>& entries) {
  std::string json = "[";
  for (const FileEntry& entry : entries) {
    // The opening bracket alone has size 1, so the first entry gets no comma: no entries give [],
    // two give [{...},{...}].
    if (json.size() > 1) json += ',';
    json += "{\"key\":" + jsonQuote(entry.key) + ",\"defaultPath\":" + jsonQuote(entry.defaultPath) + "}";
  }
  json += ']';
  return json;
}

}  // namespace

Reply addFile(Context& context, const Session& session, const std::optional<std::string>& key,
              const std::string& defaultPath, const Spool& content) {
  // An absent key must be caught first, as the next line dereferences it; both checks precede the
  // store call, so a refused key changes nothing.
  if (!key) return refusal(400, message::kKeyLength);
  if (auto problem = keyProblem(*key)) return refusal(400, std::string(*problem));
  auto added = context.store.addFileFrom(session.account, *key, defaultPath, content);
  if (!added.ok()) return serviceFailed(added.error());
  if (added.value() == Outcome::conflict) return refusal(409, message::kFileExists);
  return success();
}

Reply replaceFile(Context& context, const Session& session, const std::string& key, const Spool& content) {
  auto replaced = context.store.replaceFileFrom(session.account, key, content);
  if (!replaced.ok()) return serviceFailed(replaced.error());
  if (replaced.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
  return success();
}

Reply fetchFile(Context& context, const Session& session, const std::string& key) {
  auto file = context.store.fileContent(session.account, key);
  if (!file.ok()) return serviceFailed(file.error());
  // The outer result says whether the store could answer, the inner one is empty when the account
  // has no such key.
  if (!file.value()) return refusal(404, message::kNoSuchFile);
  Reply reply = success();
  reply.content = std::move(file.value()->content);
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Default-Path", std::move(file.value()->defaultPath));
  return reply;
}

Reply removeFile(Context& context, const Session& session, const std::string& key) {
  auto removed = context.store.removeFile(session.account, key);
  if (!removed.ok()) return serviceFailed(removed.error());
  if (removed.value() == Outcome::missing) return refusal(404, message::kNoSuchFile);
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
