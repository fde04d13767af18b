/*
 * Keeps an account's wrapped key with a revision number, and ties it to the form of the account's
 * contents. Whether a content is encrypted is read from its first eight bytes, compared in SQL
 * with kEncryptedContentMagic. The functions begin no transaction and take no lock before they
 * check, yet several check first and write in a later statement. The caller therefore runs them
 * inside a transaction that already keeps other changes to the account out.
 */
#include "server/store/postgres/postgres_wrapped_keys.hpp"

namespace server::postgres {
namespace {

// A chunk holds far more than the magic, so a content's first chunk holds
// all of it that the content has.
// The account's running total of bytes loses what goes, in the same statement.
constexpr const char* kDropUnencrypted =
    "WITH gone AS (DELETE FROM file_versions v USING files f WHERE f.id = v.file_id AND f.account_id = $1 "
    "AND coalesce((SELECT substring(c.data FROM 1 FOR 8) FROM version_chunks c "
    "WHERE c.file_id = v.file_id AND c.version = v.version AND c.seq = 0), ''::bytea) <> $2 "
    "RETURNING v.size) "
    "UPDATE accounts SET stored_bytes = stored_bytes - (SELECT coalesce(sum(size), 0) FROM gone) "
    "WHERE id = $1 RETURNING (SELECT count(*) FROM gone)";
// Looks at current contents only, through f.version; the drop above looks at kept versions. A
// content shorter than the magic, or with no first chunk, differs from it and so counts as
// unencrypted.
constexpr const char* kCountUnencrypted =
    "SELECT count(*) FROM files f WHERE f.account_id = $1 AND "
    "coalesce((SELECT substring(c.data FROM 1 FOR 8) FROM version_chunks c "
    "WHERE c.file_id = f.id AND c.version = f.version AND c.seq = 0), ''::bytea) <> $2";

// The same drop for the versions that are encrypted, which nobody can read
// once the key is gone.
constexpr const char* kDropEncrypted =
    "WITH gone AS (DELETE FROM file_versions v USING files f WHERE f.id = v.file_id AND f.account_id = $1 "
    "AND coalesce((SELECT substring(c.data FROM 1 FOR 8) FROM version_chunks c "
    "WHERE c.file_id = v.file_id AND c.version = v.version AND c.seq = 0), ''::bytea) = $2 "
    "RETURNING v.size) "
    "UPDATE accounts SET stored_bytes = stored_bytes - (SELECT coalesce(sum(size), 0) FROM gone) "
    "WHERE id = $1 RETURNING (SELECT count(*) FROM gone)";
// A file whose content is plain still counts when its default path begins with the sealed mark,
// and one that meets both conditions counts once.
constexpr const char* kCountEncrypted =
    "SELECT count(*) FROM files f WHERE f.account_id = $1 AND "
    "(coalesce((SELECT substring(c.data FROM 1 FOR 8) FROM version_chunks c "
    "WHERE c.file_id = f.id AND c.version = f.version AND c.seq = 0), ''::bytea) = $2 "
    "OR substring(f.default_path FROM 1 FOR 10) = $3)";

}  // namespace

// No key is a success holding an empty optional, so callers can tell it from a failed query.
Result<std::optional<WrappedKeyRecord>> readWrappedKey(Connection& connection, AccountId account) {
  auto rows = connection.query("SELECT wrapped, revision FROM wrapped_keys WHERE account_id = $1",
                               {integer(account)}, "read wrapped key");
  if (!rows.ok()) return rows.error();
  if (rows.value().count() == 0) return std::optional<WrappedKeyRecord>();
  return std::optional<WrappedKeyRecord>(
      WrappedKeyRecord{rows.value().bytes(0, 0), rows.value().integer(0, 1)});
}

// nextWrappedKeyRevision compares the stored record with the expected revision and gives no number
// when the write must be refused. On a conflict, revision is left as it was; it is set before the
// insert, so it counts only when the outcome is done.
Result<Outcome> writeWrappedKey(Connection& connection, AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision, std::int64_t& revision) {
  auto current = readWrappedKey(connection, account);
  if (!current.ok()) return current.error();
  std::optional<std::int64_t> next = nextWrappedKeyRevision(current.value(), expectedRevision);
  if (!next) return Outcome::conflict;
  revision = *next;
  auto written = connection.query(
      "INSERT INTO wrapped_keys (account_id, wrapped, revision) VALUES ($1, $2, $3) "
      "ON CONFLICT (account_id) DO UPDATE SET wrapped = excluded.wrapped, revision = excluded.revision",
      {integer(account), bytes(text), integer(revision)}, "store wrapped key");
  if (!written.ok()) return written.error();
  return Outcome::done;
}

Result<Outcome> judgeUpload(Connection& connection, AccountId account, ContentForm form) {
  // An unchecked form is accepted without asking the database.
  if (form == ContentForm::unchecked) return Outcome::done;
  auto rows = connection.query("SELECT 1 FROM wrapped_keys WHERE account_id = $1", {integer(account)},
                               "read wrapped key");
  if (!rows.ok()) return rows.error();
  return judgeContentForm(form, rows.value().count() > 0);
}

// Deletes kept versions only; files whose current content is unencrypted stay and are counted for
// the caller. If three versions of 100, 200 and 300 bytes go, stored_bytes falls by 600 and the
// count is 3.
Result<PlaintextDrop> dropUnencryptedVersions(Connection& connection, AccountId account) {
  auto dropped = connection.query(kDropUnencrypted, {integer(account), bytes(kEncryptedContentMagic)},
                                  "drop unencrypted versions");
  if (!dropped.ok()) return dropped.error();
  auto kept = connection.query(kCountUnencrypted, {integer(account), bytes(kEncryptedContentMagic)},
                               "count unencrypted files");
  if (!kept.ok()) return kept.error();
  // The statement returns its row from the account's update, so dropping nothing still gives a row
  // with 0; no row means no such account.
  std::int64_t count = dropped.value().count() > 0 ? dropped.value().integer(0, 0) : 0;
  return PlaintextDrop{count, kept.value().integer(0, 0)};
}

// Two cases end in conflict, and removal.stillEncrypted tells them apart: it is above 0 when files
// still need the key, and untouched when the revision differs. With two such files it is 2, and
// nothing has been deleted.
Result<Outcome> deleteWrappedKey(Connection& connection, AccountId account, std::int64_t expectedRevision,
                                 KeyRemoval& removal) {
  auto current = readWrappedKey(connection, account);
  if (!current.ok()) return current.error();
  if (!current.value()) return Outcome::missing;
  if (current.value()->revision != expectedRevision) return Outcome::conflict;
  auto still = connection.query(kCountEncrypted,
                                {integer(account), bytes(kEncryptedContentMagic), bytes(kSealedPathStart)},
                                "count encrypted files");
  if (!still.ok()) return still.error();
  // Without the key, an encrypted current content could never be read again.
  removal.stillEncrypted = still.value().integer(0, 0);
  if (removal.stillEncrypted > 0) return Outcome::conflict;
  // Comes after the count, so that a refused removal costs no kept version.
  auto dropped = connection.query(kDropEncrypted, {integer(account), bytes(kEncryptedContentMagic)},
                                  "drop encrypted versions");
  if (!dropped.ok()) return dropped.error();
  removal.dropped = dropped.value().count() > 0 ? dropped.value().integer(0, 0) : 0;
  auto removed = connection.query("DELETE FROM wrapped_keys WHERE account_id = $1", {integer(account)},
                                  "remove wrapped key");
  if (!removed.ok()) return removed.error();
  return Outcome::done;
}

Result<Outcome> writeDefaultPath(Connection& connection, AccountId account, const std::string& key,
                                 const std::string& defaultPath) {
  auto updated = connection.query("UPDATE files SET default_path = $3 WHERE account_id = $1 AND key = $2",
                                  {integer(account), bytes(key), bytes(defaultPath)}, "set default path");
  if (!updated.ok()) return updated.error();
  // PostgreSQL counts the rows matched, even when the value stays the same, so setting the same
  // path again is done, not missing.
  return updated.value().changed() == 0 ? Outcome::missing : Outcome::done;
}

}  // namespace server::postgres
