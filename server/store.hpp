// Where the service keeps its accounts, sessions, reset tokens and files.
// Abstract, so that a store shared by several service instances (PostgreSQL)
// can take the SQLite one's place without touching the request handlers.
//
// Every method that changes something is one transaction: when it returns
// success the change is durable, and when it fails nothing of it is kept.
// Tokens reach the store only as their hashes. Keys and default paths are
// bytes, kept and compared exactly.
//
// Out of room (a full disk), a store refuses what would make it grow, new
// accounts and file content, with noRoom, and keeps a reserve for what the
// owner needs to make room: removing files, logging in and out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"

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

// What a change found: done, or refused because the thing already exists,
// does not exist, would not fit on the disk, or would take the account past
// its number of files or bytes.
enum class Outcome { done, conflict, missing, noRoom, tooManyFiles, tooManyBytes };

// The most files and bytes of content one account may hold.
struct FileQuota {
  std::size_t maxFiles = 10000;
  std::uint64_t maxBytes = 1024ull * 1024 * 1024;
};

class Store {
 public:
  virtual ~Store() = default;

  // Makes the account and its first session together (none when
  // `tokenHash` is empty). `emailKey` is the address folded for comparison;
  // conflict when another account has it.
  virtual Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                        const std::string& passwordHash,
                                        const std::string& tokenHash) = 0;
  virtual Result<std::optional<Account>> accountByEmail(const std::string& emailKey) = 0;
  virtual Result<std::optional<Account>> accountById(AccountId id) = 0;

  // Past `maxSessions` live sessions of the account, the oldest end.
  virtual Status addSession(AccountId account, const std::string& tokenHash,
                            std::size_t maxSessions) = 0;
  // The account whose session the token hash belongs to, if any.
  virtual Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) = 0;
  virtual Status endSession(const std::string& tokenHash) = 0;
  virtual Status endAllSessions(AccountId account) = 0;
  virtual Status endOtherSessions(AccountId account, const std::string& keptTokenHash) = 0;

  // Sets the password hash and ends every session but the kept one.
  virtual Status changePassword(AccountId account, const std::string& passwordHash,
                                const std::string& keptTokenHash) = 0;
  // The account of a reset token that has not expired at `now`, if any.
  virtual Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash,
                                                             std::int64_t now) = 0;
  virtual Status addResetToken(AccountId account, const std::string& tokenHash,
                               std::int64_t expiresAt) = 0;
  // Uses up a reset token that has not expired at `now` (seconds since the
  // epoch): sets the password hash, ends every session of the account and
  // drops its reset tokens. Missing when there is no such valid token.
  virtual Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                        const std::string& passwordHash) = 0;

  // Conflict when the account has the key already; tooManyFiles or
  // tooManyBytes when the account would then be past its quota.
  virtual Result<Outcome> addFile(AccountId account, const std::string& key,
                                  const std::string& defaultPath, const std::string& content,
                                  const FileQuota& quota) = 0;
  // Missing when the account has no such key; tooManyBytes when the new
  // content would take the account past its quota.
  virtual Result<Outcome> replaceFile(AccountId account, const std::string& key,
                                      const std::string& content, const FileQuota& quota) = 0;
  virtual Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) = 0;
  virtual Result<Outcome> removeFile(AccountId account, const std::string& key) = 0;
  // The account's files in the order they were added.
  virtual Result<std::vector<FileEntry>> listFiles(AccountId account) = 0;
};

}  // namespace server
