// The account's files: add, replace, fetch, remove and list. A file is
// visible only to the account that added it.
#pragma once

#include <optional>
#include <string>

#include "server/accounts.hpp"
#include "server/context.hpp"
#include "server/reply.hpp"
#include "server/spool.hpp"

namespace server {

// POST on "/files": `key` and `defaultPath` from the headers of those names.
Reply addFile(Context& context, const Session& session, const std::optional<std::string>& key,
              const std::string& defaultPath, const Spool& content);
Reply replaceFile(Context& context, const Session& session, const std::string& key, const Spool& content);
// The content, streamed from a spool, with the "Default-Path" header.
Reply fetchFile(Context& context, const Session& session, const std::string& key);
Reply removeFile(Context& context, const Session& session, const std::string& key);
// The list as the client reads it: a compact JSON array of objects with
// "key" and "defaultPath", escaped exactly as the client writes JSON.
Reply listFiles(Context& context, const Session& session);

}  // namespace server
