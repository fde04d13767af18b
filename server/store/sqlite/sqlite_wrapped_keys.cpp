/*
 * Reads, stores and removes the wrapped key of an account, and drops kept versions to match. The
 * functions work on the caller's connection and neither begin nor commit a transaction, though
 * several read first and write afterwards, so the caller must hold one around the call. versionsOf
 * lists an account's contents and contentIsEncrypted judges them one by one;
 * dropUnencryptedVersions and deleteWrappedKey then delete kept versions only and merely count
 * current ones.
 */
#include "server/store/sqlite/sqlite_wrapped_keys.hpp"

#include <vector>

#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {
namespace {

Result<bool> fileIsEncrypted(const ContentFiles& files, const std::string& file) {
  auto opened = files.open(file, -1);
  if (!opened.ok()) return opened.error();
  if (!opened.value()) return Error{"database: read content: the version was removed while it was read"};
  char start[kEncryptedContentMagic.size()];
  std::size_t got = 0;
  while (got < sizeof start) {
    auto read = (*opened.value())->read(got, start + got, sizeof start - got);
    // Shorter than the magic: not encrypted.
    if (!read.ok()) return false;
    got += read.value();
  }
  return std::string_view(start, sizeof start) == kEncryptedContentMagic;
}

}  // namespace

Result<bool> contentIsEncrypted(sqlite3* db, std::int64_t id, const ContentFiles& files) {
  {
    Statement named(db, "SELECT file FROM contents WHERE id = ?");
    named.bind(1, id);
    int code = named.step();
    if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "read content");
    // A missing row is not reported here: it falls through to sqlite3_blob_open, which fails for
    // it.
    if (code == SQLITE_ROW && !named.isNull(0)) return fileIsEncrypted(files, named.bytes(0));
  }
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db, "main", "contents", "data", id, 0, &blob) != SQLITE_OK) {
    sqlite3_blob_close(blob);
    return databaseError(db, "read content");
  }
  char start[kEncryptedContentMagic.size()];
  // The length is checked first, because reading past the end of a blob is an error; content
  // shorter than the magic is thus not encrypted.
  bool encrypted = sqlite3_blob_bytes(blob) >= static_cast<int>(sizeof start) &&
                   sqlite3_blob_read(blob, start, sizeof start, 0) == SQLITE_OK &&
                   std::string_view(start, sizeof start) == kEncryptedContentMagic;
  sqlite3_blob_close(blob);
  return encrypted;
}

Result<std::optional<WrappedKeyRecord>> readWrappedKey(sqlite3* db, AccountId account) {
  Statement query(db, "SELECT wrapped, revision FROM wrapped_keys WHERE account_id = ?");
  query.bind(1, account);
  return findRow<WrappedKeyRecord>(db, query, "read wrapped key", [](Statement& row) {
    return WrappedKeyRecord{row.bytes(0), row.integer(1)};
  });
}

Result<Outcome> writeWrappedKey(sqlite3* db, AccountId account, const std::string& text,
                                std::optional<std::int64_t> expectedRevision, std::int64_t& revision) {
  // The expected revision is judged against the row as it is now, so this read and the write below
  // must share a transaction; otherwise two callers could both pass with the same expected
  // revision.
  auto current = readWrappedKey(db, account);
  if (!current.ok()) return current.error();
  std::optional<std::int64_t> next = nextWrappedKeyRevision(current.value(), expectedRevision);
  if (!next) return Outcome::conflict;
  // Set before the write, so the caller may rely on it only when the outcome is done.
  revision = *next;
  Statement write(
      db,
      "INSERT INTO wrapped_keys (account_id, wrapped, revision) VALUES (?, ?, ?) "
      "ON CONFLICT (account_id) DO UPDATE SET wrapped = excluded.wrapped, revision = excluded.revision");
  write.bind(1, account);
  write.bindBlob(2, text);
  write.bind(3, revision);
  if (auto err = run(db, write, "store wrapped key"); !err.ok()) return err.error();
  return Outcome::done;
}

Result<Outcome> judgeUpload(sqlite3* db, AccountId account, ContentForm form) {
  if (form == ContentForm::unchecked) return Outcome::done;
  Statement query(db, "SELECT 1 FROM wrapped_keys WHERE account_id = ?");
  query.bind(1, account);
  int code = query.step();
  if (code != SQLITE_ROW && code != SQLITE_DONE) return databaseError(db, "read wrapped key");
  return judgeContentForm(form, code == SQLITE_ROW);
}

namespace {

// Every version of the account's files, kept ones and current ones.
struct VersionRow {
  // The rowid in file_versions for a kept version, but the id in files for a current one. File 7
  // and kept version 7 are unrelated, so only rows with `current` false may go to dropVersion.
  std::int64_t rowid;
  std::int64_t contentId;
  bool current;
  bool sealedPath;
};

Result<std::vector<VersionRow>> versionsOf(sqlite3* db, AccountId account) {
  // Bound without a copy: it must outlive the statement.
  const std::string sealedStart(kSealedPathStart);
  // The prefix is bound as a blob because SQLite never finds a text and a blob equal, and default
  // paths are written as blobs. A path shorter than the prefix gives a shorter substr and compares
  // false. Kept versions carry no path here and get 0.
  Statement query(db,
                  "SELECT v.rowid, v.content_id, 0, 0 FROM file_versions v JOIN files f ON f.id = v.file_id "
                  "WHERE f.account_id = ?1 UNION ALL "
                  "SELECT id, content_id, 1, substr(default_path, 1, ?2) = ?3 FROM files "
                  "WHERE account_id = ?1");
  query.bind(1, account);
  query.bind(2, static_cast<std::int64_t>(kSealedPathStart.size()));
  query.bindBlob(3, sealedStart);
  std::vector<VersionRow> rows;
  int code;
  while ((code = query.step()) == SQLITE_ROW) {
    rows.push_back({query.integer(0), query.integer(1), query.integer(2) != 0, query.integer(3) != 0});
  }
  if (code != SQLITE_DONE) return databaseError(db, "list versions");
  return rows;
}

Status dropVersion(sqlite3* db, std::int64_t rowid) {
  Statement remove(db, "DELETE FROM file_versions WHERE rowid = ?");
  remove.bind(1, rowid);
  return run(db, remove, "drop version");
}

}  // namespace

Result<PlaintextDrop> dropUnencryptedVersions(sqlite3* db, AccountId account, const ContentFiles& files) {
  auto rows = versionsOf(db, account);
  if (!rows.ok()) return rows.error();
  // For one plain current content, one plain kept version and one encrypted kept version, the
  // result is kept 1 and dropped 1.
  PlaintextDrop drop;
  for (const VersionRow& row : rows.value()) {
    auto encrypted = contentIsEncrypted(db, row.contentId, files);
    if (!encrypted.ok()) return encrypted.error();
    if (encrypted.value()) continue;
    if (row.current) {
      ++drop.kept;
      continue;
    }
    if (auto err = dropVersion(db, row.rowid); !err.ok()) return err.error();
    ++drop.dropped;
  }
  return drop;
}

Result<Outcome> deleteWrappedKey(sqlite3* db, AccountId account, std::int64_t expectedRevision,
                                 KeyRemoval& removal, const ContentFiles& files) {
  auto current = readWrappedKey(db, account);
  if (!current.ok()) return current.error();
  if (!current.value()) return Outcome::missing;
  // This conflict leaves removal.stillEncrypted as the caller passed it; the one after the scan
  // comes with a count above 0, which tells the two apart.
  if (current.value()->revision != expectedRevision) return Outcome::conflict;
  auto rows = versionsOf(db, account);
  if (!rows.ok()) return rows.error();
  // Collected and not dropped at once: a current file later in the list can still refuse the
  // removal, and then nothing may have been deleted.
  std::vector<std::int64_t> encryptedKept;
  for (const VersionRow& row : rows.value()) {
    auto encrypted = contentIsEncrypted(db, row.contentId, files);
    if (!encrypted.ok()) return encrypted.error();
    // A sealed path alone is enough to count, and a file with both a sealed path and encrypted
    // content counts once.
    if (row.current && (encrypted.value() || row.sealedPath)) ++removal.stillEncrypted;
    if (!row.current && encrypted.value()) encryptedKept.push_back(row.rowid);
  }
  // Without the key, an encrypted current content could never be read again.
  if (removal.stillEncrypted > 0) return Outcome::conflict;
  for (std::int64_t rowid : encryptedKept) {
    if (auto err = dropVersion(db, rowid); !err.ok()) return err.error();
  }
  removal.dropped = static_cast<std::int64_t>(encryptedKept.size());
  Statement remove(db, "DELETE FROM wrapped_keys WHERE account_id = ?");
  remove.bind(1, account);
  if (auto err = run(db, remove, "remove wrapped key"); !err.ok()) return err.error();
  return Outcome::done;
}

Result<Outcome> writeDefaultPath(sqlite3* db, AccountId account, const std::string& key,
                                 const std::string& defaultPath) {
  Statement update(db, "UPDATE files SET default_path = ? WHERE account_id = ? AND key = ?");
  update.bindBlob(1, defaultPath);
  update.bind(2, account);
  update.bindBlob(3, key);
  if (update.step() != SQLITE_DONE) return databaseError(db, "set default path");
  // sqlite3_changes counts the rows the WHERE matched, even when the path was the same already, so
  // 0 means that the account has no file with this key.
  return sqlite3_changes(db) == 0 ? Outcome::missing : Outcome::done;
}

}  // namespace server
