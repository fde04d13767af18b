#include "api/sync_steps.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "platform/local_files.hpp"

namespace api {
namespace {

Status makeFoldersAbove(const std::string& target) {
  std::size_t slash = target.rfind('/');
  if (slash == std::string::npos) return Status::success();
  return makeDirectories(slash == 0 ? "/" : target.substr(0, slash));
}

// The local file as it was when it was judged safe to replace.
struct LocalLook {
  bool exists = false;
  std::optional<FileStamp> settled;   // taken before it was read
  std::vector<std::string> safe;      // digests of content that it may hold and lose nothing
  std::optional<std::string> backup;  // where the content it held is kept
};

bool existsAt(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 || errno != ENOENT;
}

// Whether the file may be replaced still: it holds what was looked at, or
// content that is the incoming, the last synced or the kept one. One
// removed meanwhile may be (sync brings a file missing here back), one made
// meanwhile never is.
Status unchangedSince(const std::string& target, const LocalLook& look) {
  Error changed{target + " changed while the account's copy was on its way"};
  if (!existsAt(target)) return Status::success();
  if (!look.exists) return changed;
  if (look.settled && stampOf(target) == look.settled) return Status::success();
  Result<std::string> now = sha256OfFile(target);
  if (!now.ok()) return changed;
  for (const std::string& digest : look.safe) {
    if (now.value() == digest) return Status::success();
  }
  if (look.backup) {
    Result<std::string> kept = sha256OfFile(*look.backup);
    if (kept.ok() && kept.value() == now.value()) return Status::success();
  }
  return changed;
}

}  // namespace

Result<std::optional<std::string>> writeIncoming(const std::string& key, const std::string& target,
                                                 const std::string& content,
                                                 std::optional<unsigned> accountMode,
                                                 const std::optional<std::string>& generation) {
  if (target.empty()) return Error{"open : no such file or directory"};
  if (Status made = makeFoldersAbove(target); !made.ok()) return made.error();
  Result<std::optional<std::string>> kept = keepLocalEditOf(key, target, sha256Hex(content), generation);
  if (!kept.ok()) return kept.error();
  // In a sync, the folder is flushed with the others before the state records the file.
  Status written = writeFileAtomically(target, content, newFileMode(accountMode), deferredFolderFlushes());
  if (!written.ok()) return written.error();
  return kept;
}

Status stageIncoming(const std::string& key, const std::string& target, const std::string& content,
                     std::optional<unsigned> accountMode, const std::optional<std::string>& generation,
                     std::function<void(IncomingPlacement)> done) {
  if (target.empty()) return Error{"open : no such file or directory"};
  if (Status made = makeFoldersAbove(target); !made.ok()) return made;
  // Its new file waits longer than a single pull's: what a killed run left goes first.
  removeLeftoverReplacements(target);
  LocalLook look;
  // Before the file is read: a write after this shows in its stamp.
  look.settled = settledStampOf(target);
  look.exists = existsAt(target);
  std::optional<SyncRecord> last = lastSyncedOf(key, generation);
  look.safe.push_back(sha256Hex(content));
  if (last) look.safe.push_back(last->sha256);
  Result<std::optional<std::string>> kept = keepLocalEdit(key, target, look.safe.front(), last);
  if (!kept.ok()) return kept.error();
  look.backup = kept.value();
  Result<ReplacementFile> file = ReplacementFile::create(target, newFileMode(accountMode));
  if (!file.ok()) return file.error();
  if (Status written = file.value().write(content); !written.ok()) return written;

  auto mayReplace = [target, look]() { return unchangedSince(target, look); };
  auto told = [done = std::move(done), backup = look.backup](Placement placement, const Status& status) {
    done(IncomingPlacement{placement, status, backup});
  };
  if (StagedReplacements* staged = stagedReplacements()) {
    staged->add(std::move(file.value()), content.size(), std::move(mayReplace), std::move(told));
    return Status::success();
  }
  FolderFlushes folders;
  StagedReplacements alone(folders);
  alone.add(std::move(file.value()), content.size(), std::move(mayReplace), std::move(told));
  alone.place();
  return Status::success();
}

}  // namespace api
