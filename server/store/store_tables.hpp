// Every row of a store, read and written as it is kept, for copying one
// store into another (vorly-server copy-store). Apart from the Store
// interface: the service never needs all accounts at once, and a copy must
// keep what the interface hides (ids, the sessions' token hashes, times).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.hpp"
#include "server/store/store.hpp"

namespace server {

struct AccountRow {
  AccountId id = 0;
  std::string email;
  std::string emailKey;
  std::string passwordHash;
  std::int64_t createdAt = 0;
};

struct SessionRow {
  std::string tokenHash;
  AccountId account = 0;
  std::int64_t createdAt = 0;
};

struct ResetTokenRow {
  std::string tokenHash;
  AccountId account = 0;
  std::int64_t expiresAt = 0;
};

// A file with its current version.
struct FileRow {
  std::int64_t id = 0;  // the order in which the account's files were added
  AccountId account = 0;
  std::string key;
  std::string defaultPath;
  std::string content;
  std::int64_t version = 1;
  std::string sha256;
  std::int64_t modified = 0;
  std::optional<std::int64_t> mode;
  std::string generation;  // the file's identity, copied as it is
};

// A kept version of a file.
struct VersionRow {
  std::int64_t fileId = 0;
  std::int64_t version = 0;
  std::string content;
  std::string sha256;
  std::int64_t modified = 0;
  std::optional<std::int64_t> mode;
};

// An account's wrapped encryption key.
struct WrappedKeyRow {
  AccountId account = 0;
  std::string text;
  std::int64_t revision = 0;
};

template <class Row>
using RowSink = std::function<Status(const Row&)>;

class StoreTables {
 public:
  virtual ~StoreTables() = default;

  // Reads see one snapshot between beginRead and end; writes are one
  // transaction between beginWrite and commit, and end rolls back what
  // was not committed.
  virtual Status beginRead() = 0;
  virtual Status beginWrite() = 0;
  virtual Status commit() = 0;
  virtual void end() = 0;

  // Each table in the order of its key (ids; token hashes as bytes;
  // versions by file and number), sessions oldest first: added in that
  // order, they keep which are the oldest when a login ends some.
  virtual Status accounts(const RowSink<AccountRow>& sink) = 0;
  virtual Status sessions(const RowSink<SessionRow>& sink) = 0;
  virtual Status resetTokens(const RowSink<ResetTokenRow>& sink) = 0;
  virtual Status files(const RowSink<FileRow>& sink) = 0;
  virtual Status versions(const RowSink<VersionRow>& sink) = 0;
  virtual Status wrappedKeys(const RowSink<WrappedKeyRow>& sink) = 0;

  virtual Status add(const AccountRow& row) = 0;
  virtual Status add(const SessionRow& row) = 0;
  virtual Status add(const ResetTokenRow& row) = 0;
  virtual Status add(const FileRow& row) = 0;
  virtual Status add(const VersionRow& row) = 0;
  virtual Status add(const WrappedKeyRow& row) = 0;
  // After rows were added with their ids: new ids continue above them.
  virtual Status continueIds() = 0;

  // Writes the whole database as the read begun sees it into the empty
  // file `path`, durably, and runs the database's own integrity check on
  // the copy. Only a store that is one file can; the others say so.
  virtual Status copyInto(const std::string& path) {
    (void)path;
    return Error{"this store is no file that could be copied"};
  }
};

// An existing database with its schema: these open, never make one.
Result<std::unique_ptr<StoreTables>> openSqliteTables(const std::string& path);
Result<std::unique_ptr<StoreTables>> openPostgresTables(const std::string& url);

}  // namespace server
