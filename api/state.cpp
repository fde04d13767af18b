#include "api/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "api/api.hpp"
#include "platform/file_mode.hpp"
#include "platform/home.hpp"
#include "platform/local_files.hpp"
#include "platform/percent.hpp"

namespace api {
namespace {

constexpr std::string_view kFirstLine = "vorly sync state 1";

bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string stateFilePath(const std::string& directory) { return directory + "/state"; }

}  // namespace

namespace {

// Where the state folder goes: the base folder that must exist already, and
// the path below it.
struct StatePlace {
  std::string base;
  std::string below;
};

std::optional<StatePlace> statePlace() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return StatePlace{xdg, "/vorly"};
  Result<std::string> home = homeDirectory();
  if (!home.ok() || home.value().empty()) return std::nullopt;
  return StatePlace{home.value(), "/.local/state/vorly"};
}

}  // namespace

std::optional<std::string> stateDirectory() {
  std::optional<StatePlace> place = statePlace();
  if (!place) return std::nullopt;
  return place->base + place->below;
}

Result<std::string> makeStateDirectory() {
  std::optional<StatePlace> place = statePlace();
  if (!place) return Error{"no home directory"};
  // A home that is not there is not made here.
  struct stat status;
  if (::stat(place->base.c_str(), &status) != 0)
    return Error{"stat " + place->base + ": " + systemReason(errno)};
  if (!S_ISDIR(status.st_mode)) return Error{"stat " + place->base + ": " + systemReason(ENOTDIR)};
  std::string path = place->base + place->below;
  if (Status made = makeDirectories(path); !made.ok()) return made.error();
  return path;
}

std::string encodeSyncState(const SyncState& state) {
  std::string text = std::string(kFirstLine) + "\n";
  for (const auto& [key, record] : state.records) {
    text += record.sha256 + " " + (record.mode ? octalModeText(*record.mode) : "-") + " " +
            encodePathSegment(key) + "\n";
  }
  return text;
}

std::optional<SyncState> decodeSyncState(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.empty() || lines[0] != kFirstLine) return std::nullopt;
  SyncState state;
  state.known = true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::size_t first = line.find(' ');
    std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    std::string_view digest = line.substr(0, first);
    std::string_view mode = line.substr(first + 1, second - first - 1);
    std::optional<std::string> key = percentDecode(line.substr(second + 1));
    if (!isDigest(digest) || !key) return std::nullopt;
    SyncRecord record{std::string(digest), std::nullopt};
    if (mode != "-") {
      record.mode = parseOctalMode(mode);
      if (!record.mode) return std::nullopt;
    }
    // Written in order, so each goes at the end.
    state.records.insert_or_assign(state.records.end(), std::move(*key), record);
  }
  return state;
}

SyncState loadSyncState() {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return {};
  Result<std::string> text = readWholeFile(stateFilePath(*directory));
  if (!text.ok()) return {};
  std::optional<SyncState> state = decodeSyncState(text.value());
  return state ? *state : SyncState{};
}

bool storeSyncState(const SyncState& state) {
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return false;
  return writeFileAtomically(stateFilePath(directory.value()), encodeSyncState(state), 0600).ok();
}

std::optional<SyncRecord> lastSynced(const SyncState& state, const std::string& key) {
  auto found = state.records.find(key);
  if (found == state.records.end()) return std::nullopt;
  return found->second;
}

void recordSynced(const std::string& key, SyncRecord record) {
  SyncState state = loadSyncState();
  state.records[key] = std::move(record);
  storeSyncState(state);
}

void forgetSynced(const std::string& key) {
  SyncState state = loadSyncState();
  if (state.records.erase(key) > 0) storeSyncState(state);
}

}  // namespace api
