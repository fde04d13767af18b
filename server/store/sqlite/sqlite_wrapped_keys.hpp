// The SQLite store's encryption keys: the wrapped key of each account in
// the table wrapped_keys, and the drop of an account's unencrypted kept
// versions, judged by the first bytes of each content read with
// incremental blob I/O or from its content file, so that no content is
// read whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <sqlite3.h>

#include "platform/error.hpp"
#include "server/store/sqlite/sqlite_content_files.hpp"
#include "server/store/store.hpp"

namespace server {

// Whether content row `id` begins as encrypted content does: its file's
// first bytes when it names one, else its own. A file removed after a
// read's snapshot began (its version dropped since) fails the call.
Result<bool> contentIsEncrypted(sqlite3* db, std::int64_t id, const ContentFiles& files);
Result<std::optional<WrappedKeyRecord>> readWrappedKey(sqlite3* db, AccountId account);
Result<Outcome> writeWrappedKey(sqlite3* db, AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision, std::int64_t& revision);
// done when the account takes an upload of `form` as its key is now; else
// why not. In the upload's transaction.
Result<Outcome> judgeUpload(sqlite3* db, AccountId account, ContentForm form);
Result<PlaintextDrop> dropUnencryptedVersions(sqlite3* db, AccountId account, const ContentFiles& files);
Result<Outcome> deleteWrappedKey(sqlite3* db, AccountId account, std::int64_t expectedRevision,
                                 KeyRemoval& removal, const ContentFiles& files);
Result<Outcome> writeDefaultPath(sqlite3* db, AccountId account, const std::string& key,
                                 const std::string& defaultPath);

}  // namespace server
