/*
 * Bridges two ways of handing file content to a store: in a spool, or whole in memory. On the way
 * in, the spool is read into one string and passed on with its hash and mode to the matching
 * whole-content method; on the way out, the whole version is written to a new spool in the folder
 * spoolFolder names. The whole-content methods here only return an error, so a store has to supply
 * either those or the spooled ones.
 */
#include "server/store.hpp"

#include <filesystem>
#include <system_error>

namespace server {
namespace {

Error notStreamed(const char* what) {
  return Error{std::string("store: ") + what + " is not offered by this store"};
}

// The whole content of a spool as text.
Result<std::string> textOf(const Spool& spool) {
  // A spool still in memory gives its bytes directly; only one that is not goes through the read
  // loop.
  if (spool.inMemory()) return spool.bytes();
  std::string text(static_cast<std::size_t>(spool.size()), '\0');
  std::uint64_t offset = 0;
  // One read may give less than was asked for, so each continues where the last ended: for 10
  // bytes, a first read of 4 leaves the next to ask for 6 at offset 4.
  while (offset < spool.size()) {
    auto read = spool.readAt(offset, text.data() + offset, text.size() - static_cast<std::size_t>(offset));
    if (!read.ok()) return read.error();
    // Without this, a read of nothing would leave the offset unchanged and the loop would never
    // end.
    if (read.value() == 0) return Error{"store: the spooled content ended early"};
    offset += read.value();
  }
  return text;
}

// A version read whole, put into a new spool in `folder`.
Result<std::optional<SpooledVersion>> spooled(Result<std::optional<StoredVersion>> whole,
                                               const std::string& folder) {
  if (!whole.ok()) return whole.error();
  // No such version is a success holding an empty optional, kept apart from a failed read, and no
  // spool is made for it.
  if (!whole.value()) return std::optional<SpooledVersion>();
  StoredVersion& version = *whole.value();
  auto spool = std::make_shared<Spool>(folder);
  if (auto err = spool->append(version.content); !err.ok()) return err.error();
  return std::optional<SpooledVersion>(
      SpooledVersion{std::move(version.defaultPath), std::move(spool), std::move(version.details)});
}

}  // namespace

// The defaults of a store that takes content whole: each spool is read
// into memory once, and content given out is put into a new spool.

Result<Outcome> Store::addFileVersion(AccountId account, const std::string& key, const std::string& defaultPath,
                                      const SpooledContent& content, const FileQuota& quota) {
  auto text = textOf(content.content);
  if (!text.ok()) return text.error();
  return addWholeFileVersion(account, key, defaultPath, NewContent{text.value(), content.content.sha256(), content.mode},
                             quota);
}

Result<Outcome> Store::replaceFileVersion(AccountId account, const std::string& key, const SpooledContent& content,
                                          const std::function<bool(const std::string&)>& acceptsCurrent,
                                          int keepVersions, const FileQuota& quota) {
  // A failed read of the spool returns here, before the store is asked to change anything.
  auto text = textOf(content.content);
  if (!text.ok()) return text.error();
  return replaceWholeFileVersion(account, key, NewContent{text.value(), content.content.sha256(), content.mode},
                                 acceptsCurrent, keepVersions, quota);
}

Result<std::optional<SpooledVersion>> Store::currentVersion(AccountId account, const std::string& key) {
  return spooled(currentWholeVersion(account, key), spoolFolder());
}

Result<std::optional<SpooledVersion>> Store::storedVersion(AccountId account, const std::string& key,
                                                           std::int64_t number) {
  return spooled(storedWholeVersion(account, key, number), spoolFolder());
}

Result<Outcome> Store::addWholeFileVersion(AccountId, const std::string&, const std::string&, const NewContent&,
                                           const FileQuota&) {
  return notStreamed("adding a file");
}

Result<Outcome> Store::replaceWholeFileVersion(AccountId, const std::string&, const NewContent&,
                                               const std::function<bool(const std::string&)>&, int,
                                               const FileQuota&) {
  return notStreamed("replacing a file");
}

Result<std::optional<StoredVersion>> Store::currentWholeVersion(AccountId, const std::string&) {
  return notStreamed("reading a file");
}

Result<std::optional<StoredVersion>> Store::storedWholeVersion(AccountId, const std::string&, std::int64_t) {
  return notStreamed("reading a file version");
}

std::string Store::spoolFolder() const {
  // With an error code passed in, a missing temporary directory is reported rather than thrown,
  // and /tmp takes its place.
  std::error_code failure;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
  return failure ? std::string("/tmp") : folder.string();
}

}  // namespace server
