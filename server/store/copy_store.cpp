/*
 * Counts and hashes the rows of a store, and fills an empty store with the rows of another.
 * copyStore tallies the target first: rows there end the run, either as a copy found complete or
 * as an error. Otherwise it copies table by table, the source in a read transaction and the target
 * in a write one, and then tallies both again. Tallies can be compared because both sides go
 * through tallyRows, which feeds tables and fields to the digest in one fixed order.
 */
#include "server/store/copy_store.hpp"

#include <sodium.h>

#include "server/store/open_store.hpp"

namespace server {
namespace {

// Fields go into the digest with their lengths, so that no two different
// rows can feed it the same bytes.
class Digest {
 public:
  Digest() { crypto_hash_sha256_init(&state_); }
  // The length goes first: "ab" then "c" feeds 2, ab, 1, c, while "a" then "bc" feeds 1, a, 2, bc.
  void add(const std::string& field) {
    add(static_cast<std::int64_t>(field.size()));
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(field.data()), field.size());
  }
  // Numbers take eight bytes, highest first, whatever the machine's own byte order: 258 becomes
  // six zero bytes, then 1 and 2. The cast to unsigned gives negative numbers a defined pattern
  // too, so -1 is eight bytes of 255.
  void add(std::int64_t number) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
      bytes[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(number) >> (56 - 8 * i));
    crypto_hash_sha256_update(&state_, bytes, sizeof bytes);
  }
  // Finishes the hash state, so call it once, after the last add.
  std::string hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    // Two hex digits for each of the 32 bytes and the closing zero, 65 characters.
    char text[2 * sizeof digest + 1];
    sodium_bin2hex(text, sizeof text, digest, sizeof digest);
    return text;
  }

 private:
  crypto_hash_sha256_state state_;
};

// Expects a transaction begun by the caller and a fresh tally, since it adds to the counts it
// finds. The digest is set only when every table was read. A column left out here can differ
// between two stores without the comparison noticing, so a new one needs its add.
Status tallyRows(StoreTables& tables, StoreTally& tally) {
  Digest digest;
  auto status = tables.accounts([&](const AccountRow& row) -> Status {
    ++tally.accounts;
    digest.add(row.id);
    digest.add(row.email);
    digest.add(row.emailKey);
    digest.add(row.passwordHash);
    digest.add(row.createdAt);
    return Status::success();
  });
  if (!status.ok()) return status;
  status = tables.sessions([&](const SessionRow& row) -> Status {
    ++tally.sessions;
    digest.add(row.tokenHash);
    digest.add(row.account);
    digest.add(row.createdAt);
    return Status::success();
  });
  if (!status.ok()) return status;
  status = tables.resetTokens([&](const ResetTokenRow& row) -> Status {
    ++tally.resetTokens;
    digest.add(row.tokenHash);
    digest.add(row.account);
    digest.add(row.expiresAt);
    return Status::success();
  });
  if (!status.ok()) return status;
  status = tables.files([&](const FileRow& row) -> Status {
    ++tally.files;
    digest.add(row.id);
    digest.add(row.account);
    digest.add(row.key);
    digest.add(row.defaultPath);
    digest.add(row.content);
    digest.add(row.version);
    digest.add(row.sha256);
    digest.add(row.modified);
    // A file without a mode is hashed as -1, which keeps it apart from one whose mode is 0.
    digest.add(row.mode.value_or(-1));
    digest.add(row.generation);
    return Status::success();
  });
  if (!status.ok()) return status;
  status = tables.versions([&](const VersionRow& row) -> Status {
    ++tally.versions;
    digest.add(row.fileId);
    digest.add(row.version);
    digest.add(row.content);
    digest.add(row.sha256);
    digest.add(row.modified);
    digest.add(row.mode.value_or(-1));
    return Status::success();
  });
  if (!status.ok()) return status;
  status = tables.wrappedKeys([&](const WrappedKeyRow& row) -> Status {
    ++tally.wrappedKeys;
    digest.add(row.account);
    digest.add(row.text);
    digest.add(row.revision);
    return Status::success();
  });
  if (!status.ok()) return status;
  tally.digest = digest.hex();
  return Status::success();
}

// Hands each row straight from the reading store to the writing one, so no table is collected
// here. Rows come after those they refer to: sessions and files after accounts, kept versions
// after files. The caller begins both transactions and commits.
Status copyRows(StoreTables& from, StoreTables& to) {
  if (auto err = from.accounts([&](const AccountRow& row) { return to.add(row); }); !err.ok()) return err;
  if (auto err = from.sessions([&](const SessionRow& row) { return to.add(row); }); !err.ok()) return err;
  if (auto err = from.resetTokens([&](const ResetTokenRow& row) { return to.add(row); }); !err.ok())
    return err;
  if (auto err = from.files([&](const FileRow& row) { return to.add(row); }); !err.ok()) return err;
  if (auto err = from.versions([&](const VersionRow& row) { return to.add(row); }); !err.ok()) return err;
  if (auto err = from.wrappedKeys([&](const WrappedKeyRow& row) { return to.add(row); }); !err.ok())
    return err;
  return to.continueIds();
}

}  // namespace

// Leaves the digest out, so two stores with different rows can read the same here; the message
// about a differing copy adds the digests for that reason.
std::string describe(const StoreTally& tally) {
  return "accounts " + std::to_string(tally.accounts) + ", sessions " + std::to_string(tally.sessions) +
         ", reset tokens " + std::to_string(tally.resetTokens) + ", files " + std::to_string(tally.files) +
         ", kept versions " + std::to_string(tally.versions) + ", wrapped keys " +
         std::to_string(tally.wrappedKeys);
}

Result<StoreTally> tallyInTransaction(StoreTables& tables) {
  StoreTally tally;
  if (auto err = tallyRows(tables, tally); !err.ok()) return err.error();
  return tally;
}

Result<StoreTally> tallyStore(StoreTables& tables) {
  if (auto err = tables.beginRead(); !err.ok()) return err.error();
  StoreTally tally;
  Status counted = tallyRows(tables, tally);
  // Ends the transaction before the status is looked at, so that a failed count does not leave it
  // open.
  tables.end();
  if (!counted.ok()) return counted.error();
  return tally;
}

Result<StoreCopy> copyStore(const std::string& fromUrl, const std::string& toUrl) {
  if (fromUrl == toUrl) return Error{"--from and --to name the same store"};
  // The source must be there already; opening it then as the service does
  // brings its schema up to date (its tables are read as today's schema has
  // them), and opening the target so makes its schema.
  auto from = openStoreTables(fromUrl);
  if (!from.ok()) return from.error();
  // Each store is opened only for its effect on the schema and closed again at the end of its
  // turn.
  for (const std::string* url : {&fromUrl, &toUrl}) {
    auto opened = openStore(*url);
    if (!opened.ok()) return opened.error();
  }
  auto to = openStoreTables(toUrl);
  if (!to.ok()) return to.error();

  auto before = tallyStore(*to.value());
  if (!before.ok()) return before.error();
  if (before.value().accounts + before.value().sessions + before.value().resetTokens + before.value().files +
          before.value().versions + before.value().wrappedKeys >
      0) {
    auto source = tallyStore(*from.value());
    if (!source.ok()) return source.error();
    // Counts and digest must both match; equal counts alone still lead to the error below.
    if (source.value() == before.value()) return StoreCopy{before.value(), true};
    return Error{"the target store is not empty (" + describe(before.value()) +
                 "): copy-store fills only an empty one"};
  }

  if (auto err = from.value()->beginRead(); !err.ok()) return err.error();
  if (auto err = to.value()->beginWrite(); !err.ok()) return err.error();
  Status copied = copyRows(*from.value(), *to.value());
  // Commits only after every row went in; a failed commit is reported like a failed row.
  if (copied.ok()) copied = to.value()->commit();
  from.value()->end();
  // Both transactions end on success and failure alike, before tallyStore begins its own on the
  // same tables.
  to.value()->end();
  if (!copied.ok()) return copied.error();

  // Reads both sides afresh after the commit, so a row written to the source since the copy's
  // transaction also shows up as a difference.
  auto source = tallyStore(*from.value());
  if (!source.ok()) return source.error();
  auto copy = tallyStore(*to.value());
  if (!copy.ok()) return copy.error();
  if (!(source.value() == copy.value())) {
    return Error{"the copy differs from its source: " + describe(source.value()) + " with digest " +
                 source.value().digest + " were copied as " + describe(copy.value()) + " with digest " +
                 copy.value().digest};
  }
  return StoreCopy{copy.value(), false};
}

}  // namespace server
