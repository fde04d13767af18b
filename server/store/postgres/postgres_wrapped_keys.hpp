// The PostgreSQL store's encryption keys: the wrapped key of each account
// in the table wrapped_keys, and the drop of an account's unencrypted kept
// versions, judged by the first bytes of each content's first chunk.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "server/store/postgres/postgres_connection.hpp"
#include "server/store/store.hpp"

namespace server::postgres {

Result<std::optional<WrappedKeyRecord>> readWrappedKey(Connection& connection, AccountId account);
// In a transaction that has locked the account.
Result<Outcome> writeWrappedKey(Connection& connection, AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision, std::int64_t& revision);
// done when the account takes an upload of `form` as its key is now; else
// why not. In the upload's transaction, once it holds the account's row
// (in KEY SHARE at least): a key put or removed meanwhile (which lock the
// row whole first) is then committed and seen, and one to come waits for
// the upload's commit.
Result<Outcome> judgeUpload(Connection& connection, AccountId account, ContentForm form);
Result<PlaintextDrop> dropUnencryptedVersions(Connection& connection, AccountId account);
// In a transaction that has locked the account.
Result<Outcome> deleteWrappedKey(Connection& connection, AccountId account, std::int64_t expectedRevision,
                                 KeyRemoval& removal);
Result<Outcome> writeDefaultPath(Connection& connection, AccountId account, const std::string& key,
                                 const std::string& defaultPath);

}  // namespace server::postgres
