// sync -a: the account's keys that this machine does not track, taken at
// their default paths with no prompt. A file already at such a path is never
// replaced: holding other content, it makes the key a conflict.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "api/account_files.hpp"
#include "api/api.hpp"
#include "api/encrypted_content.hpp"
#include "api/encryption.hpp"
#include "api/sync_steps.hpp"
#include "api/tracking.hpp"
#include "config/config.hpp"
#include "platform/output.hpp"
#include "platform/paths.hpp"
#include "platform/sha256.hpp"

namespace api {
namespace {

// A default path that names a place in the home folder: "~/" and no ".."
// element, so that no account can make this machine write elsewhere unasked.
bool isInsideHome(std::string_view path) {
  if (!path.starts_with("~/")) return false;
  for (std::size_t start = 2; start <= path.size();) {
    std::size_t slash = path.find('/', start);
    std::string_view element = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

// The key that this machine tracks at `target` already, or nullptr.
const config::ConfigurationConfig* trackedAt(const config::configuration& conf, const std::string& target) {
  if (!conf.Configs) return nullptr;
  for (const config::ConfigurationConfig& entry : *conf.Configs) {
    Result<std::string> path = expandHome(entry.Path);
    if (path.ok() && path.value() == target) return &entry;
  }
  return nullptr;
}

std::string pullAdvice(const std::string& key) { return "'vorly pull -k " + key + "' asks where to put it"; }

// The key registered at the path whose content is the account's already.
void adopt(config::configuration& conf, const AccountFile& file, const std::string& target,
           const std::string& sha256, bool dryRun) {
  if (dryRun) return;
  config::appendEntry(conf, file.key, file.defaultPath);
  recordContent(file.key, target, Synced{sha256, file.mode, file.generation, settledStampOf(target)});
}

// The account's copy staged at `target`, where nothing is yet; `done` is
// told once it is in place, recorded, or not.
Status fetchInto(const std::string& token, const AccountFile& file, const std::string& target,
                 std::function<void(const IncomingPlacement&)> done) {
  Headers headers = {{"Key", file.key}};
  Result<Answer> answer =
      authenticatedRequest(token, "GET", fileEndpointOf(file.key), &headers, std::nullopt);
  if (!answer.ok()) return answer.error();
  std::optional<unsigned> mode = fileModeOf(answer.value());
  std::optional<std::string> generation = generationOf(answer.value());
  if (!generation) generation = file.generation;
  Result<std::string> plain = plainContentOf(token, file.key, std::move(answer.value().body));
  if (!plain.ok()) return plain.error();
  const std::string& content = plain.value();
  auto placed = [key = file.key, target, mode, generation, sha256 = sha256Hex(content),
                 done = std::move(done)](IncomingPlacement placement) {
    if (placement.placement == Placement::placed)
      recordContent(key, target, Synced{sha256, mode, generation, settledStampOf(target)});
    done(placement);
  };
  return stageIncoming(file.key, target, content, mode, generation, std::move(placed));
}

}  // namespace

void takeUntracked(const std::string& token, config::configuration& conf, const AccountFile& file,
                   bool dryRun, SyncReport& lines, const std::function<void(TakenKey)>& counted) {
  const std::string& key = file.key;
  auto report = [&](const std::string& what, TakenKey taken) {
    lines.say(key, what);
    counted(taken);
  };
  if (!isInsideHome(file.defaultPath)) {
    std::string where =
        file.defaultPath.empty() ? "is empty" : file.defaultPath + " is outside the home folder";
    return report("not taken: its default path " + where + "; " + pullAdvice(key), TakenKey::conflict);
  }
  Result<std::string> expanded = expandHome(file.defaultPath);
  if (!expanded.ok()) return report("not taken: " + expanded.error().text, TakenKey::failed);
  const std::string& target = expanded.value();
  if (const config::ConfigurationConfig* other = trackedAt(conf, target)) {
    return report("not taken: " + file.defaultPath + " is tracked as " + other->Key + "; " + pullAdvice(key),
                  TakenKey::conflict);
  }
  struct stat status;
  if (::lstat(target.c_str(), &status) == 0) {
    Result<std::string> local =
        S_ISREG(status.st_mode) ? sha256OfFile(target) : Result<std::string>(Error{"not a regular file"});
    if (local.ok() && file.sha256 && local.value() == *file.sha256) {
      adopt(conf, file, target, local.value(), dryRun);
      return report(
          (dryRun ? "would take at " : "taken at ") + file.defaultPath + ", which holds its content",
          TakenKey::same);
    }
    // Tracked, so that diff, pull and push can work on it; never replaced here.
    if (!dryRun) config::appendEntry(conf, key, file.defaultPath);
    return report(
        "conflict: " + file.defaultPath + " holds other content, left as it is; " + conflictAdvice(key),
        TakenKey::conflict);
  }
  if (dryRun) return report("would take at " + file.defaultPath, TakenKey::taken);
  std::size_t place = lines.hold();
  // Tracked at once, so that the key listed again or another key with this
  // path is not taken as well; untracked again if its file never comes.
  config::appendEntry(conf, key, file.defaultPath);
  auto notTaken = [&conf, &lines, counted, place, key](const Error& error) {
    config::removeEntry(conf, key);
    lines.fill(place, key, "not taken: " + error.text);
    counted(TakenKey::failed);
  };
  auto placed = [&lines, counted, place, key, notTaken,
                 defaultPath = file.defaultPath](const IncomingPlacement& placement) {
    if (placement.placement == Placement::failed) return notTaken(placement.status.error());
    // A file made there meanwhile is kept, and the key tracked as a conflict.
    if (placement.placement == Placement::leftAlone) {
      lines.fill(place, key,
                 "conflict: " + defaultPath + " holds other content, left as it is; " + conflictAdvice(key));
      return counted(TakenKey::conflict);
    }
    lines.fill(place, key, "taken at " + defaultPath);
    counted(TakenKey::taken);
  };
  if (Status fetched = fetchInto(token, file, target, placed); !fetched.ok()) notTaken(fetched.error());
}

}  // namespace api
