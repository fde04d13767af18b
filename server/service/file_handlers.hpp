// The account's files: add, replace, fetch, remove and list. A file is
// visible only to the account that added it.
#pragma once

#include <optional>
#include <string>

#include "server/base/spool.hpp"
#include "server/http/reply.hpp"
#include "server/service/accounts.hpp"
#include "server/service/context.hpp"

namespace server {

// Uploads past the account's quota or on a full disk are refused with 507.
// A stored upload is answered with the file's "File-Generation".
// POST on "/files": `key`, `defaultPath` and `fileMode` from the headers
// "Key", "Default-Path" and "File-Mode".
Reply addFile(Context& context, const Session& session, const std::optional<std::string>& key,
              const std::string& defaultPath, const Spool& content,
              const std::optional<std::string>& fileMode);
// PUT on "/files/KEY": the previous content becomes a kept version. With an
// "If-Match" header that does not name the current content: 412, unchanged.
// A "Default-Path" header, when sent, replaces the file's default path too.
// `encryption`: the "Vorly-Encryption" header (refuseUnencrypted).
Reply replaceFile(Context& context, const Session& session, const std::string& key,
                  const Spool& content, const std::optional<std::string>& ifMatch,
                  const std::optional<std::string>& fileMode, const std::optional<std::string>& defaultPath,
                  const std::optional<std::string>& encryption);
// The content, streamed from a spool, with the headers "Default-Path",
// "ETag" and "File-Mode".
Reply fetchFile(Context& context, const Session& session, const std::string& key);
Reply removeFile(Context& context, const Session& session, const std::string& key);
// The list as the client reads it: a compact JSON array of objects with
// "key" and "defaultPath", escaped exactly as the client writes JSON, then
// "sha256", "size", "modified", (when known) "mode" and "generation", the
// file's identity, which changes when the key is removed and added again.
// With "ETag" naming the list; "304 Not Modified" and no list when
// `ifNoneMatch` names the list as it is.
Reply listFiles(Context& context, const Session& session, const std::optional<std::string>& ifNoneMatch);

}  // namespace server
