// The store layer (server/store): the Store interface that the handlers
// use, opening a store by its URL and copying one into another; each store
// in a folder of its own (sqlite/, postgres/), which implements Store and
// the guard layer's AttemptCounters. It uses the platform, server/base and
// server/guard; a store's folder uses no other store's.
//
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
//
// File content moves in spools, never whole in memory, and no transaction
// waits on a client: one that copies content out for a client ends when the
// copy does, at the disk's pace, also when the client already takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "server/base/spool.hpp"

namespace server {

using AccountId = std::int64_t;

// The first bytes of every content that a client encrypted.
inline constexpr std::string_view kEncryptedContentMagic = "VORLYENC";
// The first bytes of every default path that a client sealed.
inline constexpr std::string_view kSealedPathStart = "vorlyenc1.";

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
// does not exist, would not fit on the disk, would take the account past
// its number of files or bytes, or is an upload that the account's
// encryption does not take (encryptionRequired: the account has a key;
// encryptionOff: it has none).
enum class Outcome {
  done,
  conflict,
  missing,
  noRoom,
  tooManyFiles,
  tooManyBytes,
  encryptionRequired,
  encryptionOff
};

// The most files and bytes of content one account may hold.
struct FileQuota {
  std::size_t maxFiles = 10000;
  std::uint64_t maxBytes = 1024ull * 1024 * 1024;
};

// What the service keeps beside each version of a file's content.
struct VersionDetails {
  std::int64_t version = 0;      // 1 for the content the file was added with, then counting up
  std::string sha256;            // lower-case hex
  std::int64_t size = 0;         // bytes
  std::int64_t modified = 0;     // when it was stored, seconds since the epoch
  std::optional<unsigned> mode;  // permission bits, when the client sent them
  // Whether the content begins as encrypted content does: told by
  // listVersions, left false by the other reads.
  bool encrypted = false;
};

// What an upload holds, as the account's encryption judges it. The store
// checks it against the account's wrapped key in the upload's own
// transaction, so that no upload judged before the key came or went is
// stored after.
enum class ContentForm {
  unchecked,           // taken whatever the key: for tools and copies
  plaintext,           // taken while the account has no key
  encrypted,           // encrypted, with a sealed default path or none given: taken while it has one
  plaintextOnPurpose,  // plaintext sent while turning encryption off: taken either way
  mismatched,          // encrypted content with a plain path, or the other way round: never taken
};

// done when the account, with or without a wrapped key, takes content of
// `form`; else why not.
Outcome judgeContentForm(ContentForm form, bool accountHasKey);

// A new version's content as it arrives, spooled (the spool has its
// digest), with the permission bits the client sent.
struct SpooledContent {
  const Spool& content;
  std::optional<unsigned> mode;
  // When given, set to the file's generation once the content is stored.
  std::string* generation = nullptr;
  ContentForm form = ContentForm::unchecked;
  // When given, a replacement also sets the file's default path, in the
  // same step, so that the path is judged and stored with the content it
  // belongs to (sealed with encrypted content, plain with plaintext).
  const std::string* defaultPath = nullptr;
};

// The file list with what each entry's current version is.
struct FileSummary {
  std::string key;
  std::string defaultPath;
  VersionDetails current;
  std::string generation;
};

// One entry of the file list as a store reads it, without copies: the views
// hold only during the call it is handed to.
struct FileSummaryView {
  std::string_view key;
  std::string_view defaultPath;
  std::int64_t version = 0;
  std::string_view sha256;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  std::optional<unsigned> mode;
  std::string_view generation;
};

using FileSummaryVisitor = std::function<void(const FileSummaryView&)>;

// One version of a file as it goes out: the content in a spool of its own.
struct SpooledVersion {
  std::string defaultPath;
  std::shared_ptr<Spool> content;
  VersionDetails details;
  // When set, the content is still to be copied into the spool: running it
  // (on any thread, once) does that. Dropped unrun, the spool's filling
  // ends as failed.
  std::function<void()> fill;
  // The file's identity: random, made when the key is added, kept through
  // every replacement; a key removed and added again is another file.
  std::string generation;
};

// An account's encryption key as its clients wrapped it: text the service
// keeps and gives back, never reads, with a revision that counts its
// replacements (1 for the first).
struct WrappedKeyRecord {
  std::string text;
  std::int64_t revision = 0;
};

// The revision a wrapped key gets when it is put over `current` on the
// condition `expectedRevision` (nullopt: that there is none yet); nullopt
// when the condition does not hold.
std::optional<std::int64_t> nextWrappedKeyRevision(const std::optional<WrappedKeyRecord>& current,
                                                   std::optional<std::int64_t> expectedRevision);

// What dropping an account's unencrypted versions did: the kept versions
// dropped, and the current versions left as they are (a file's current
// content is never dropped).
struct PlaintextDrop {
  std::int64_t dropped = 0;
  std::int64_t kept = 0;
};

// What removing an account's wrapped key did, or why it did not: the kept
// versions dropped with it (encrypted ones, which nobody could read after),
// or the files whose current content or default path is still encrypted.
struct KeyRemoval {
  std::int64_t dropped = 0;
  std::int64_t stillEncrypted = 0;
};

// One account as the operator's list shows it.
struct AccountOverview {
  AccountId id = 0;
  std::string email;  // as registered
  std::int64_t files = 0;
  std::int64_t bytes = 0;  // the content of every version kept, the current ones included
  std::int64_t sessions = 0;
  // The latest of its registration, its sessions' logins and its uploads,
  // seconds since the epoch.
  std::int64_t lastActivity = 0;
};

// How much the store holds, for the operator's metrics.
struct StoreCounts {
  std::int64_t accounts = 0;
  std::int64_t files = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // Makes the account and its first session together (none when
  // `tokenHash` is empty). `emailKey` is the address folded for comparison;
  // conflict when another account has it.
  virtual Result<Outcome> createAccount(const std::string& emailKey, const std::string& email,
                                        const std::string& passwordHash, const std::string& tokenHash) = 0;
  virtual Result<std::optional<Account>> accountByEmail(const std::string& emailKey) = 0;
  virtual Result<std::optional<Account>> accountById(AccountId id) = 0;

  // Past `maxSessions` live sessions of the account, the oldest end.
  virtual Status addSession(AccountId account, const std::string& tokenHash, std::size_t maxSessions) = 0;
  // The account whose session the token hash belongs to, if any.
  virtual Result<std::optional<AccountId>> sessionAccount(const std::string& tokenHash) = 0;
  virtual Status endSession(const std::string& tokenHash) = 0;
  virtual Status endAllSessions(AccountId account) = 0;
  virtual Status endOtherSessions(AccountId account, const std::string& keptTokenHash) = 0;

  // Where the account logged in from: `client` names an address or network
  // (a digest of it). Whether a login from it was noted at or after `since`
  // (seconds since the epoch).
  virtual Result<bool> loggedInFrom(AccountId account, const std::string& client, std::int64_t since) = 0;
  // Notes a login from `client` at `at`; of the account's clients, only the
  // `kept` latest stay.
  virtual Status noteLoginFrom(AccountId account, const std::string& client, std::int64_t at,
                               std::size_t kept) = 0;

  // Sets the password hash and ends every session but the kept one.
  virtual Status changePassword(AccountId account, const std::string& passwordHash,
                                const std::string& keptTokenHash) = 0;
  // The account of a reset token that has not expired at `now`, if any.
  virtual Result<std::optional<AccountId>> resetTokenAccount(const std::string& tokenHash,
                                                             std::int64_t now) = 0;
  virtual Status addResetToken(AccountId account, const std::string& tokenHash, std::int64_t expiresAt) = 0;
  // Uses up a reset token that has not expired at `now` (seconds since the
  // epoch): sets the password hash, ends every session of the account and
  // drops its reset tokens. Missing when there is no such valid token.
  virtual Result<Outcome> resetPassword(const std::string& tokenHash, std::int64_t now,
                                        const std::string& passwordHash) = 0;

  // The current content read whole into memory: for tools and tests, not
  // for requests, which use currentVersion.
  virtual Result<std::optional<StoredFile>> file(AccountId account, const std::string& key) = 0;
  virtual Result<Outcome> removeFile(AccountId account, const std::string& key) = 0;
  // The account's files in the order they were added.
  virtual Result<std::vector<FileEntry>> listFiles(AccountId account) = 0;

  // ---- Files with their versions ----
  // The file's current version is the newest; each replacement keeps the one
  // before it, up to `keepVersions` versions in all (the current one counted).
  // Kept versions count against the account's quota of bytes.

  // Conflict when the account has the key already; tooManyFiles or
  // tooManyBytes when the account would then be past its quota; noRoom on a
  // full disk; encryptionRequired or encryptionOff when the content's form
  // is not what the account takes.
  virtual Result<Outcome> addFileVersion(AccountId account, const std::string& key,
                                         const std::string& defaultPath, const SpooledContent& content,
                                         const FileQuota& quota) = 0;
  // Missing when the account has no such key; conflict when `acceptsCurrent`
  // is set and refuses the current version's digest; tooManyBytes when the
  // new content (and the versions kept with it) would take the account past
  // its quota; noRoom on a full disk; encryptionRequired or encryptionOff as
  // addFileVersion.
  virtual Result<Outcome> replaceFileVersion(AccountId account, const std::string& key,
                                             const SpooledContent& content,
                                             const std::function<bool(const std::string&)>& acceptsCurrent,
                                             int keepVersions, const FileQuota& quota) = 0;
  // The current version with its details, read in one transaction into a
  // new spool.
  virtual Result<std::optional<SpooledVersion>> currentVersion(AccountId account, const std::string& key) = 0;
  // As currentVersion, for a client: a large content may come with `fill`
  // set, to be copied while what is already there is sent. Its read
  // transaction still ends when the copy does, at the disk's pace.
  virtual Result<std::optional<SpooledVersion>> currentVersionToSend(AccountId account,
                                                                     const std::string& key) {
    return currentVersion(account, key);
  }
  // The account's files in the order they were added, with their current
  // versions, handed to `visit` one at a time as they are read.
  virtual Status visitFileSummaries(AccountId account, const FileSummaryVisitor& visit) = 0;
  // The same list collected: for tools and tests.
  Result<std::vector<FileSummary>> listFileSummaries(AccountId account);
  // The file list's tag: random, made anew in the same transaction as every
  // change of what the list shows, so that it never names two different
  // lists, also once an older copy of the store is restored (which brings
  // back each tag with the list it named). Empty when there is no account.
  virtual Result<std::string> fileListTag(AccountId account) = 0;
  // The versions, the current one first and then the kept ones newest
  // first, each with whether it is encrypted; nullopt when the account has
  // no such key.
  virtual Result<std::optional<std::vector<VersionDetails>>> listVersions(AccountId account,
                                                                          const std::string& key) = 0;
  // Version `number`, current or kept, as currentVersion gives it; nullopt
  // when there is no such key or version.
  virtual Result<std::optional<SpooledVersion>> storedVersion(AccountId account, const std::string& key,
                                                              std::int64_t number) = 0;

  // ---- Encryption keys ----
  // Content counts as encrypted when it begins with kEncryptedContentMagic.

  virtual Result<std::optional<WrappedKeyRecord>> wrappedKey(AccountId account) = 0;
  // Sets the account's wrapped key: the first when `expectedRevision` is
  // nullopt, a replacement of that revision otherwise; conflict, changing
  // nothing, when that does not hold. The new revision in `revision`.
  virtual Result<Outcome> putWrappedKey(AccountId account, const std::string& text,
                                        std::optional<std::int64_t> expectedRevision,
                                        std::int64_t& revision) = 0;
  // Drops the account's kept versions whose content is not encrypted.
  virtual Result<PlaintextDrop> dropPlaintextVersions(AccountId account) = 0;
  // Removes the account's wrapped key of revision `expectedRevision` with
  // its kept encrypted versions, in one step: missing when there is no key;
  // conflict, changing nothing, when its revision is another or when a
  // current content or default path is still encrypted (counted then).
  virtual Result<Outcome> removeWrappedKey(AccountId account, std::int64_t expectedRevision,
                                           KeyRemoval& removal) = 0;
  // The default path of the file, replaced; missing when there is no file.
  virtual Result<Outcome> setDefaultPath(AccountId account, const std::string& key,
                                         const std::string& defaultPath) = 0;

  // Whether the store answers a trivial query now, for the health check.
  // The default looks up an account that never exists.
  virtual Status ping() {
    auto found = accountById(0);
    if (!found.ok()) return found.error();
    return Status::success();
  }
  // ---- For the operator's commands ----
  // Every account, in the order they were made, read in one transaction.
  virtual Result<std::vector<AccountOverview>> listAccounts() = 0;
  // Removes the account with its files, kept versions, sessions and reset
  // tokens; missing when there is no such account.
  virtual Result<Outcome> removeAccount(AccountId account) = 0;

  // Whether a read is answered from this machine's own files and never
  // waits for another process or a network (as SQLite's reads in WAL mode
  // do not wait for its writer), so that a quick one may run on a thread
  // that serves sockets.
  virtual bool readsInPlace() const { return false; }
  // Runs `reads` so that the reads of this store that it makes on this
  // thread all see one moment, in one read transaction where the store has
  // them: a request that finds its session and then its file takes one
  // snapshot, not two. Only reads: a change made inside goes its own way.
  virtual void readTogether(const std::function<void()>& reads) { reads(); }

  // The accounts and files held, cheaply enough to ask at every scrape of
  // the metrics. A store that cannot count says so.
  virtual Result<StoreCounts> counts() { return Error{"this store does not count its accounts and files"}; }

 protected:
  // Where the spools that the store gives out keep what is past memory:
  // the system's temporary folder unless a store names another.
  virtual std::string spoolFolder() const;
};

}  // namespace server
