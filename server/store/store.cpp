/*
 * Holds what stores share whatever their database: the file list collected from a visit, two rules
 * decided purely from the values passed in, and the default spool folder.
 */
#include "server/store/store.hpp"

#include <filesystem>
#include <system_error>

namespace server {

Result<std::vector<FileSummary>> Store::listFileSummaries(AccountId account) {
  std::vector<FileSummary> entries;
  // The views end with each call, so every field is copied into strings; `encrypted` keeps its
  // default, false.
  Status visited = visitFileSummaries(account, [&](const FileSummaryView& entry) {
    entries.push_back(FileSummary{
        std::string(entry.key), std::string(entry.defaultPath),
        VersionDetails{entry.version, std::string(entry.sha256), entry.size, entry.modified, entry.mode},
        std::string(entry.generation)});
  });
  // A visit that fails midway returns its error, not the entries gathered so far.
  if (!visited.ok()) return visited.error();
  return entries;
}

std::optional<std::int64_t> nextWrappedKeyRevision(const std::optional<WrappedKeyRecord>& current,
                                                   std::optional<std::int64_t> expectedRevision) {
  if (current.has_value() != expectedRevision.has_value()) return std::nullopt;
  // Past the check above, `current` is set whenever `expectedRevision` is. Expecting 3 over
  // revision 3 gives 4; over 4, nullopt.
  if (expectedRevision && current->revision != *expectedRevision) return std::nullopt;
  return expectedRevision ? *expectedRevision + 1 : 1;
}

Outcome judgeContentForm(ContentForm form, bool accountHasKey) {
  switch (form) {
    case ContentForm::unchecked:
    case ContentForm::plaintextOnPurpose: return Outcome::done;
    case ContentForm::plaintext: return accountHasKey ? Outcome::encryptionRequired : Outcome::done;
    case ContentForm::encrypted: return accountHasKey ? Outcome::done : Outcome::encryptionOff;
    case ContentForm::mismatched: break;
  }
  // Only a mismatched upload gets here: refused either way, the key only choosing the reason.
  return accountHasKey ? Outcome::encryptionRequired : Outcome::encryptionOff;
}

std::string Store::spoolFolder() const {
  std::error_code failure;
  std::filesystem::path folder = std::filesystem::temp_directory_path(failure);
  return failure ? std::string("/tmp") : folder.string();
}

}  // namespace server
