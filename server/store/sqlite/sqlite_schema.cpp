#include "server/store/sqlite/sqlite_schema.hpp"

#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "platform/sha256.hpp"
#include "server/store/sqlite/sqlite_statement.hpp"

namespace server {
namespace {

// The first tables, as the first databases had them.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_by_account ON sessions(account_id);
CREATE TABLE IF NOT EXISTS reset_tokens (
  token_hash BLOB PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  expires_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS files (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  key BLOB NOT NULL,
  default_path BLOB NOT NULL,
  content BLOB NOT NULL,
  UNIQUE (account_id, key)
);
)sql";

// The schema steps after the first tables, in order; PRAGMA user_version
// counts the steps a database has had. Each step keeps the data, so a
// database of any earlier step is upgraded in place.
constexpr const char* kSchemaSteps[] = {
    // 1: versions of each file, and what the service knows of each version.
    // Files stored before this step get their digest and size from their
    // content; the time they were stored was not kept, so it becomes now.
    R"sql(
ALTER TABLE files ADD COLUMN version INTEGER NOT NULL DEFAULT 1;
ALTER TABLE files ADD COLUMN sha256 TEXT;
ALTER TABLE files ADD COLUMN size INTEGER;
ALTER TABLE files ADD COLUMN modified INTEGER;
ALTER TABLE files ADD COLUMN mode INTEGER;
UPDATE files SET sha256 = vorly_sha256(content), size = length(content),
                 modified = strftime('%s','now');
CREATE TABLE file_versions (
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  content BLOB NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  mode INTEGER,
  PRIMARY KEY (file_id, version)
);
)sql",
    // 2: the content moves to a last column, `data`, in both tables, so
    // that it can be written a piece at a time into a zeroblob.
    R"sql(
ALTER TABLE files ADD COLUMN data BLOB;
UPDATE files SET data = content, content = x'';
ALTER TABLE file_versions ADD COLUMN data BLOB;
UPDATE file_versions SET data = content, content = x'';
)sql",
    // 3: content moves to a table of its own, one row per version, which
    // the file or the kept version points to. The rows of files and
    // file_versions then hold only what describes the content: the file
    // list reads no content pages, and keeping the version a replacement
    // ends moves a row id, not the bytes. A file's content row goes with it.
    // Ids of the files' contents are the files' own; the kept versions'
    // contents are numbered on above them.
    R"sql(
UPDATE files SET sha256 = coalesce(sha256, vorly_sha256(data)), size = coalesce(size, length(data)),
                 modified = coalesce(modified, 0);
CREATE TABLE contents (id INTEGER PRIMARY KEY, data BLOB NOT NULL);
ALTER TABLE files ADD COLUMN content_id INTEGER REFERENCES contents(id);
ALTER TABLE file_versions ADD COLUMN content_id INTEGER REFERENCES contents(id);
INSERT INTO contents (id, data) SELECT id, coalesce(data, x'') FROM files;
UPDATE files SET content_id = id;
INSERT INTO contents (id, data)
  SELECT (SELECT coalesce(max(id), 0) FROM files) + rowid, coalesce(data, x'') FROM file_versions;
UPDATE file_versions SET content_id = (SELECT coalesce(max(id), 0) FROM files) + rowid;
ALTER TABLE files DROP COLUMN content;
ALTER TABLE files DROP COLUMN data;
ALTER TABLE file_versions DROP COLUMN content;
ALTER TABLE file_versions DROP COLUMN data;
CREATE INDEX files_in_order ON files(account_id, id);
CREATE TRIGGER file_content_goes AFTER DELETE ON files
  BEGIN DELETE FROM contents WHERE id = old.content_id; END;
CREATE TRIGGER version_content_goes AFTER DELETE ON file_versions
  BEGIN DELETE FROM contents WHERE id = old.content_id; END;
)sql",
    // 4: each file's identity, random and made when its key is added, so
    // that a key removed and added again is told from the file it was.
    R"sql(
ALTER TABLE files ADD COLUMN generation TEXT;
UPDATE files SET generation = lower(hex(randomblob(16)));
)sql",
    // 5: indexes for the lookups that scanned a table: the foreign-key check
    // of each content row deleted (on files and kept versions), and the reset
    // tokens by account and by expiry. And each account's files and bytes as
    // running totals that triggers keep in the same transaction as the
    // change, so that a quota check reads one row: a file counts its size
    // and its kept versions' (kept_bytes), an account its files'.
    R"sql(
CREATE INDEX files_by_content ON files(content_id);
CREATE INDEX file_versions_by_content ON file_versions(content_id);
CREATE INDEX reset_tokens_by_account ON reset_tokens(account_id);
CREATE INDEX reset_tokens_by_expiry ON reset_tokens(expires_at);
ALTER TABLE files ADD COLUMN kept_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE files SET kept_bytes = (SELECT coalesce(sum(size), 0) FROM file_versions WHERE file_id = files.id);
ALTER TABLE accounts ADD COLUMN file_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE accounts ADD COLUMN stored_bytes INTEGER NOT NULL DEFAULT 0;
UPDATE accounts SET
  file_count = (SELECT count(*) FROM files WHERE account_id = accounts.id),
  stored_bytes = (SELECT coalesce(sum(size + kept_bytes), 0) FROM files WHERE account_id = accounts.id);
CREATE TRIGGER file_counted AFTER INSERT ON files BEGIN
  UPDATE accounts SET file_count = file_count + 1, stored_bytes = stored_bytes + new.size + new.kept_bytes
  WHERE id = new.account_id; END;
CREATE TRIGGER file_uncounted AFTER DELETE ON files BEGIN
  UPDATE accounts SET file_count = file_count - 1, stored_bytes = stored_bytes - old.size - old.kept_bytes
  WHERE id = old.account_id; END;
CREATE TRIGGER file_recounted AFTER UPDATE OF size, kept_bytes ON files BEGIN
  UPDATE accounts SET stored_bytes = stored_bytes + new.size + new.kept_bytes - old.size - old.kept_bytes
  WHERE id = new.account_id; END;
CREATE TRIGGER version_counted AFTER INSERT ON file_versions BEGIN
  UPDATE files SET kept_bytes = kept_bytes + new.size WHERE id = new.file_id; END;
CREATE TRIGGER version_uncounted AFTER DELETE ON file_versions BEGIN
  UPDATE files SET kept_bytes = kept_bytes - old.size WHERE id = old.file_id; END;
)sql",
    // 6: content ids are never given twice. A download reads its content a
    // piece at a time, each in a short read of its own; a removed content
    // row whose id came back with other bytes would mix them into it. New
    // rows take their id from content_ids, above every id given so far, and
    // whatever adds a row moves it on.
    R"sql(
CREATE TABLE content_ids (one INTEGER PRIMARY KEY CHECK (one = 1), next INTEGER NOT NULL);
INSERT INTO content_ids SELECT 1, coalesce(max(id), 0) + 1 FROM contents;
CREATE TRIGGER content_numbered AFTER INSERT ON contents BEGIN
  UPDATE content_ids SET next = max(next, new.id + 1) WHERE one = 1; END;
)sql",
    // 7: the clients (digests of an address or an IPv6 /64) from which each
    // account logged in lately, which the ceilings of failed logins let
    // past. They go with their account.
    R"sql(
CREATE TABLE known_clients (
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  client BLOB NOT NULL,
  last_login INTEGER NOT NULL,
  PRIMARY KEY (account_id, client)
) WITHOUT ROWID;
)sql",
    // 8: each account's encryption key as its clients wrapped it, with the
    // revision that a re-wrap must name.
    R"sql(
CREATE TABLE wrapped_keys (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id),
  wrapped BLOB NOT NULL,
  revision INTEGER NOT NULL
);
)sql",
    // 9: each account's file list tag, random and made anew by every change
    // of a row the list shows, in the same transaction, so that whatever
    // writes the files (the service, copy-store) keeps it. Random, not a
    // count: a restored older copy brings back the tag with the list it
    // named, never an old number with another list.
    R"sql(
ALTER TABLE accounts ADD COLUMN list_tag TEXT;
UPDATE accounts SET list_tag = lower(hex(randomblob(16)));
CREATE TRIGGER account_list_tagged AFTER INSERT ON accounts BEGIN
  UPDATE accounts SET list_tag = lower(hex(randomblob(16))) WHERE id = new.id; END;
CREATE TRIGGER file_listed AFTER INSERT ON files BEGIN
  UPDATE accounts SET list_tag = lower(hex(randomblob(16))) WHERE id = new.account_id; END;
CREATE TRIGGER file_unlisted AFTER DELETE ON files BEGIN
  UPDATE accounts SET list_tag = lower(hex(randomblob(16))) WHERE id = old.account_id; END;
CREATE TRIGGER file_relisted
  AFTER UPDATE OF account_id, key, default_path, version, sha256, size, modified, mode, generation ON files
  BEGIN UPDATE accounts SET list_tag = lower(hex(randomblob(16))) WHERE id = new.account_id; END;
)sql",
    // 10: large content in a file of its own beside the database, which
    // `file` names (its `data` then empty); small content stays in `data`.
    // Rows made before keep their content where it is: both are read.
    R"sql(
ALTER TABLE contents ADD COLUMN file TEXT;
CREATE INDEX contents_in_files ON contents(file) WHERE file IS NOT NULL;
)sql",
};

void sqlSha256(sqlite3_context* context, int, sqlite3_value** values) {
  const void* data = sqlite3_value_blob(values[0]);
  int size = sqlite3_value_bytes(values[0]);
  std::string_view bytes(static_cast<const char*>(data), data ? static_cast<std::size_t>(size) : 0);
  std::string hex = sha256Hex(bytes);
  sqlite3_result_text(context, hex.c_str(), static_cast<int>(hex.size()), SQLITE_TRANSIENT);
}

}  // namespace

void addSchemaFunctions(sqlite3* db) {
  sqlite3_create_function_v2(db, "vorly_sha256", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlSha256,
                             nullptr, nullptr, nullptr);
}

Result<bool> beforeContentApart(sqlite3* db) {
  // Step 3 of kSchemaSteps moves the content apart.
  constexpr std::int64_t kContentApartStep = 3;
  Statement query(db,
                  "SELECT (SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'files'), "
                  "(SELECT user_version FROM pragma_user_version)");
  if (query.step() != SQLITE_ROW) return databaseError(db, "read schema version");
  return query.integer(0) > 0 && query.integer(1) < kContentApartStep;
}

Status createSchema(sqlite3* db) {
  if (auto err = execute(db, kSchema); !err.ok()) return err;
  std::int64_t done = 0;
  {
    Statement query(db, "PRAGMA user_version");
    if (query.step() != SQLITE_ROW) return databaseError(db, "read schema version");
    done = query.integer(0);
  }
  constexpr std::int64_t kSteps = std::size(kSchemaSteps);
  for (std::int64_t step = done; step < kSteps; ++step) {
    if (auto err = execute(db, kSchemaSteps[step]); !err.ok()) return err;
  }
  if (done >= kSteps) return Status::success();
  return execute(db, ("PRAGMA user_version = " + std::to_string(kSteps)).c_str());
}

}  // namespace server
