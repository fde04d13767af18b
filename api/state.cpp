#include "api/state.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "api/api.hpp"
#include "api/encryption.hpp"
#include "platform/file_mode.hpp"
#include "platform/home.hpp"
#include "platform/local_files.hpp"
#include "platform/percent.hpp"

namespace api {
namespace {

constexpr std::string_view kFirstLineBefore = "vorly sync state 1";  // digest, mode, key
constexpr std::string_view kFirstLine = "vorly sync state 2";

// Exactly 64 lower-case hex digits; upper case is refused.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A closing line feed adds no empty line: "a\nb\n" gives "a" and "b". An empty line in the middle
// is kept, and decodeSyncState then rejects it. The views point into the text, which must outlive
// them.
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

// The fields of a line, split at blanks; the last one takes the rest.
std::vector<std::string_view> splitFields(std::string_view line, std::size_t count) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < count) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos) return {};
    fields.push_back(line.substr(0, blank));
    line.remove_prefix(blank + 1);
  }
  fields.push_back(line);
  return fields;
}

template <typename Number>
bool readNumber(std::string_view text, Number& number) {
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  return failure == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string stampText(const std::optional<FileStamp>& stamp) {
  if (!stamp) return "-";
  return std::to_string(stamp->size) + "," + std::to_string(stamp->modifiedNs) + "," +
         std::to_string(stamp->inode) + "," + std::to_string(stamp->changedNs);
}

// nullopt inside: "-"; nullopt outside: malformed.
std::optional<std::optional<FileStamp>> parseStamp(std::string_view text) {
  if (text == "-") return std::optional<FileStamp>();
  std::vector<std::string_view> parts;
  for (std::size_t comma; (comma = text.find(',')) != std::string_view::npos; text.remove_prefix(comma + 1))
    parts.push_back(text.substr(0, comma));
  parts.push_back(text);
  FileStamp stamp;
  if (parts.size() != 4 || !readNumber(parts[0], stamp.size) || !readNumber(parts[1], stamp.modifiedNs) ||
      !readNumber(parts[2], stamp.inode) || !readNumber(parts[3], stamp.changedNs))
    return std::nullopt;
  return std::optional<FileStamp>(stamp);
}

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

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
  // A relative XDG_STATE_HOME is ignored, as if it were not set; otherwise the state would move
  // with the working directory.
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
  // This user's alone: it holds backups of private files. A folder made
  // with looser bits by an earlier version is tightened too.
  if (::chmod(path.c_str(), 0700) != 0) return Error{"chmod " + path + ": " + systemReason(errno)};
  return path;
}

std::optional<FileStamp> stampOf(const std::string& path) {
  struct stat status;
  if (path.empty() || ::stat(path.c_str(), &status) != 0) return std::nullopt;
  return FileStamp{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_mtim),
                   static_cast<std::uint64_t>(status.st_ino), nanoseconds(status.st_ctim)};
}

std::optional<FileStamp> settledStampOf(const std::string& path) {
  std::optional<FileStamp> stamp = stampOf(path);
  // The file system takes its times from the coarse clock: a time that is
  // not before its present tick could be given again to a later write.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  if (!stamp || stamp->modifiedNs >= nanoseconds(now) || stamp->changedNs >= nanoseconds(now))
    return std::nullopt;
  return stamp;
}

bool stampMatches(const SyncRecord& record, const std::string& path) {
  return record.stamp && stampOf(path) == record.stamp;
}

std::string encodeSyncState(const SyncState& state) {
  std::string text = std::string(kFirstLine) + "\n";
  // Appended piece by piece into one buffer: a folder's thousands of lines
  // are written on every sync that changes one of them.
  text.reserve(state.records.size() * 160);
  for (const auto& [key, record] : state.records) {
    text += record.sha256;
    text += ' ';
    text += record.mode ? octalModeText(*record.mode) : "-";
    text += ' ';
    text += record.generation ? percentEncode(*record.generation) : "-";
    text += ' ';
    text += stampText(record.stamp);
    text += ' ';
    text += encodePathSegment(key);
    text += '\n';
  }
  return text;
}

std::optional<SyncState> decodeSyncState(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  if (lines.empty() || (lines[0] != kFirstLine && lines[0] != kFirstLineBefore)) return std::nullopt;
  bool withIdentity = lines[0] == kFirstLine;
  SyncState state;
  state.known = true;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::vector<std::string_view> fields = splitFields(lines[i], withIdentity ? 5 : 3);
    if (fields.empty()) return std::nullopt;
    std::string_view digest = fields[0], mode = fields[1];
    std::optional<std::string> key = percentDecode(fields.back());
    if (!isDigest(digest) || !key) return std::nullopt;
    SyncRecord record{std::string(digest), std::nullopt};
    if (mode != "-") {
      record.mode = parseOctalMode(mode);
      if (!record.mode) return std::nullopt;
    }
    if (withIdentity) {
      if (fields[2] != "-") {
        record.generation = percentDecode(fields[2]);
        if (!record.generation || record.generation->empty()) return std::nullopt;
      }
      std::optional<std::optional<FileStamp>> stamp = parseStamp(fields[3]);
      if (!stamp) return std::nullopt;
      record.stamp = *stamp;
    }
    // Written in order, so each goes at the end.
    state.records.insert_or_assign(state.records.end(), std::move(*key), std::move(record));
  }
  return state;
}

struct StateBatch::Pending {
  std::optional<SyncState> state;  // read at the first load
  bool changed = false;
  FolderFlushes flushes;
  StagedReplacements staged{flushes};  // after `flushes`, which it uses until it goes
  std::vector<std::pair<std::string, std::string>> plainDigests;
};

namespace {

StateBatch::Pending* pending = nullptr;  // of the StateBatch alive, if any

SyncState readSyncState() {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return {};
  Result<std::string> text = readWholeFile(stateFilePath(*directory));
  if (!text.ok()) return {};
  std::optional<SyncState> state = decodeSyncState(text.value());
  return state ? std::move(*state) : SyncState{};
}

bool writeSyncState(const SyncState& state) {
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return false;
  return writeFileAtomically(stateFilePath(directory.value()), encodeSyncState(state), 0600).ok();
}

}  // namespace

SyncState loadSyncState() {
  if (!pending) return readSyncState();
  if (!pending->state) pending->state = readSyncState();
  return *pending->state;
}

bool storeSyncState(const SyncState& state) {
  if (!pending) return writeSyncState(state);
  pending->state = state;
  pending->changed = true;
  return true;
}

StateBatch::StateBatch() {
  if (pending) return;
  own_ = std::make_unique<Pending>();
  pending = own_.get();
}

StateBatch::~StateBatch() {
  if (!own_) return;
  commit();
  pending = nullptr;
}

void StateBatch::placeFiles() {
  if (own_) own_->staged.place();
}

void StateBatch::commit() {
  if (!own_) return;
  // The files and folders first: the records below speak of the files renamed into them.
  own_->staged.place();
  own_->flushes.flush();
  if (own_->changed) (void)writeSyncState(*own_->state);
  own_->changed = false;
  if (!own_->plainDigests.empty()) rememberPlainDigests(own_->plainDigests);
  own_->plainDigests.clear();
}

FolderFlushes* deferredFolderFlushes() { return pending ? &pending->flushes : nullptr; }

StagedReplacements* stagedReplacements() { return pending ? &pending->staged : nullptr; }

bool deferPlainDigest(const std::string& cipherSha256, const std::string& plainSha256) {
  if (!pending) return false;
  pending->plainDigests.emplace_back(cipherSha256, plainSha256);
  return true;
}

std::optional<std::string> deferredPlainDigestOf(const std::string& cipherSha256) {
  if (!pending) return std::nullopt;
  // The latest first, as the file keeps it.
  for (auto pair = pending->plainDigests.rbegin(); pair != pending->plainDigests.rend(); ++pair) {
    if (pair->first == cipherSha256) return pair->second;
  }
  return std::nullopt;
}

std::optional<SyncRecord> lastSynced(const SyncState& state, const std::string& key) {
  auto found = state.records.find(key);
  if (found == state.records.end()) return std::nullopt;
  return found->second;
}

namespace {

// The batch's state, read at its first use; nullptr without a batch.
SyncState* batchState() {
  if (!pending) return nullptr;
  if (!pending->state) pending->state = readSyncState();
  return &*pending->state;
}

}  // namespace

std::optional<SyncRecord> lastSynced(const std::string& key) {
  // In a batch, looked up in place: a run over many keys copies no state per key.
  if (SyncState* state = batchState()) return lastSynced(*state, key);
  return lastSynced(readSyncState(), key);
}

void recordSynced(const std::string& key, SyncRecord record) {
  if (SyncState* state = batchState()) {
    state->records[key] = std::move(record);
    pending->changed = true;
    return;
  }
  SyncState state = readSyncState();
  state.records[key] = std::move(record);
  writeSyncState(state);
}

void forgetSynced(const std::string& key) {
  if (SyncState* state = batchState()) {
    if (state->records.erase(key) > 0) pending->changed = true;
    return;
  }
  SyncState state = readSyncState();
  if (state.records.erase(key) > 0) writeSyncState(state);
}

}  // namespace api
