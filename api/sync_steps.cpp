#include "api/sync_steps.hpp"

#include "platform/local_files.hpp"

namespace api {

Result<std::optional<std::string>> writeIncoming(const std::string& key, const std::string& target,
                                                 const std::string& content,
                                                 std::optional<unsigned> accountMode,
                                                 const std::optional<std::string>& generation) {
  if (target.empty()) return Error{"open : no such file or directory"};
  std::size_t slash = target.rfind('/');
  if (slash != std::string::npos) {
    if (Status made = makeDirectories(slash == 0 ? "/" : target.substr(0, slash)); !made.ok())
      return made.error();
  }
  Result<std::optional<std::string>> kept = keepLocalEditOf(key, target, sha256Hex(content), generation);
  if (!kept.ok()) return kept.error();
  // In a sync, the folder is flushed with the others before the state records the file.
  Status written = writeFileAtomically(target, content, newFileMode(accountMode), deferredFolderFlushes());
  if (!written.ok()) return written.error();
  return kept;
}

}  // namespace api
