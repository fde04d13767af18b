// Where the service keeps its accounts, sessions, reset tokens and files.
// Abstract, so that a store shared by several service instances (PostgreSQL)
// can take the SQLite one's place without touching the request handlers.
//
// Every method that changes something is one transaction: when it returns
// success the change is durable, and when it fails nothing of it is kept.
// Tokens reach the store only as their hashes. Keys and default paths are
// bytes, kept and compared exactly.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/spool.hpp"

namespace server {

using AccountId = std::int64_t;

struct Account {
  AccountId id = 0;
  std::string email;  // as registered
  std::string passwordHash;
};

struct FileEntry {
  std::string key;
  std::string defaultPath;
};

struct StoredFile {
  std::string defaultPath;
  std::string content;
};

// A file as it goes out: the content in a spool, not in memory.
struct SpooledFile {
  std::string defaultPath;
  std::shared_ptr<Spool> content;
};

// How much the store holds, for the operator's metrics.
struct StoreCounts {
  std::int64_t accounts = 0;
  std::int64_t files = 0;
};

// What a change found: done, or refused because the thing already exists or
// does not exist.
enum class Outcome { done, conflict, missing };

class Store {
 public:
  virtual ~Store() = default;

  // Makes the account and its first session together. `emailKey` is the
  // address folded for comparison; conflict when another account has it.
  virtual Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                        const std::string& passwordHash,
                                        const std::string& tokenHash) = 0;
  virtual Result<std::optional<Account>> accountByEmail(const std::string& emailKey) = 0;
  virtual Result<std::optional<Account>> accountById(AccountId id) = 0;

  virtual Status addSession(AccountId account, const std::string& tokenHash) = 0;
  // The account whose session the token hash belongs to, if any.
  virtual Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) = 0;
  virtual Status endSession(const std::string& tokenHash) = 0;
  virtual Status endAllSessions(AccountId account) = 0;
  virtual Status endOtherSessions(AccountId account, const std::string& keptTokenHash) = 0;

  // Sets the password hash and ends every session but the kept one.
  virtual Status changePassword(AccountId account, const std::string& passwordHash,
                                const std::string& keptTokenHash) = 0;
  virtual Status addResetToken(AccountId account, const std::string& tokenHash,
                               std::int64_t expiresAt) = 0;
  // Uses up a reset token that has not expired at `now` (seconds since the
  // epoch): sets the password hash, ends every session of the account and
  // drops its reset tokens. Missing when there is no such valid token.
  virtual Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                        const std::string& passwordHash) = 0;

  // Conflict when the account has the key already.
  virtual Result<Outcome> addFile(AccountId account, const std::string& key,
                                  const std::string& defaultPath, const std::string& content) = 0;
  // Missing when the account has no such key.
  virtual Result<Outcome> replaceFile(AccountId account, const std::string& key,
                                      const std::string& content) = 0;
  virtual Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) = 0;
  virtual Result<Outcome> removeFile(AccountId account, const std::string& key) = 0;
  // addFile, replaceFile and file with the content in a spool, moved in
  // pieces: never whole in memory, and no transaction open while a client
  // sends or takes it. The spool of fileContent is new, beside the store.
  virtual Result<Outcome> addFileFrom(AccountId account, const std::string& key,
                                      const std::string& defaultPath, const Spool& content) = 0;
  virtual Result<Outcome> replaceFileFrom(AccountId account, const std::string& key, const Spool& content) = 0;
  virtual Result<std::optional<SpooledFile>> fileContent(AccountId account, const std::string& key) = 0;
  // The account's files in the order they were added.
  virtual Result<std::vector<FileEntry>> listFiles(AccountId account) = 0;

  // Whether the store answers a trivial query now, for the health check.
  // The default looks up an account that never exists.
  virtual Status ping() {
    auto found = accountById(0);
    if (!found.ok()) return found.error();
    return std::nullopt;
  }
  // The accounts and files held, cheaply enough to ask at every scrape of
  // the metrics. A store that cannot count says so.
  virtual Result<StoreCounts> counts() { return Error{"this store does not count its accounts and files"}; }
};

}  // namespace server
