/*
 * Remembers the digest of each file under its key together with a stamp of size, times, inode,
 * device and mode, so that a file whose stamp still matches need not be read again. load fills
 * loaded_ from the index in the state folder, and the lookups consult only that map. The record
 * calls fill recorded_, which store writes out, so a key not recorded in a run drops out of the
 * next index. An index that is missing or does not decode counts as empty.
 */
#include "api/folder_index.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include "api/state.hpp"
#include "platform/local_files.hpp"
#include "platform/percent.hpp"
#include "platform/text.hpp"
#include "platform/write_all.hpp"

namespace api {
namespace {

constexpr std::string_view kFirstLine = "vorly folder index 1";

std::string indexPath(const std::string& directory) { return directory + "/index"; }

template <class Number>
bool parseNumber(std::string_view text, Number& number) {
  // The number must fill the whole field: "12x", an empty field and a value too large for the type
  // all fail.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

// Two spaces in a row give an empty field and an empty line gives one, so the count of parts is
// exact: "a  b" splits into "a", "" and "b".
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> parts;
  while (true) {
    std::size_t space = line.find(' ');
    parts.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return parts;
    line.remove_prefix(space + 1);
  }
}

}  // namespace

FolderIndex FolderIndex::load() {
  std::optional<std::string> directory = stateDirectory();
  if (!directory) return {};
  std::string path = indexPath(*directory);
  Result<std::string> text = readWholeFile(path);
  struct stat status;
  if (!text.ok() || ::stat(path.c_str(), &status) != 0) return {};
  // The index file's own modification time in nanoseconds, which digestOf compares stamps with: 2
  // s and 5 ns become 2000000005.
  std::int64_t written =
      static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  std::optional<FolderIndex> index = decode(text.value(), written);
  return index ? std::move(*index) : FolderIndex{};
}

std::optional<std::string> FolderIndex::digestOf(const std::string& key, const WalkStamp& stamp) const {
  auto found = loaded_.find(key);
  // An empty digest marks a file refused as too large, so it is never handed out as a digest.
  if (found == loaded_.end() || !(found->second.stamp == stamp) || found->second.sha256.empty())
    return std::nullopt;
  // Changed in the same tick of the clock as the index was written: an edit
  // right after the digest was taken would show the same times.
  if (stamp.modifiedNs >= writtenNs_ || stamp.changedNs >= writtenNs_) return std::nullopt;
  return found->second.sha256;
}

void FolderIndex::record(const std::string& key, const WalkStamp& stamp, const std::string& sha256) {
  recorded_[key] = Entry{stamp, sha256};
}

bool FolderIndex::refusedAsTooLarge(const std::string& key, const WalkStamp& stamp) const {
  auto found = loaded_.find(key);
  return found != loaded_.end() && found->second.stamp == stamp && found->second.sha256.empty();
}

void FolderIndex::recordTooLarge(const std::string& key, const WalkStamp& stamp) {
  // The empty digest is the mark that refusedAsTooLarge looks for; encode writes it as "-".
  recorded_[key] = Entry{stamp, ""};
}

bool FolderIndex::store() const {
  // When the run recorded just what was loaded, the file and its modification time stay untouched.
  if (recorded_ == loaded_) return true;
  Result<std::string> directory = makeStateDirectory();
  if (!directory.ok()) return false;
  // Renamed into place but not flushed to disk: after a crash an index that
  // is empty or cut short decodes as none, and every file is read again.
  std::string path = indexPath(directory.value());
  std::string temporary = path + ".new";
  // O_TRUNC clears what an interrupted run left under this name, and O_NOFOLLOW makes the open
  // fail if the name is a symbolic link.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = writeAll(fd, encode()) == 0;
  // close comes first in the condition so that the descriptor is released even after a failed
  // write; its own error counts as a failure too.
  written = ::close(fd) == 0 && written;
  if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

std::string FolderIndex::encode() const {
  std::string text = std::string(kFirstLine) + "\n";
  text.reserve(recorded_.size() * 160);
  auto number = [&text](auto value) {
    text += std::to_string(value);
    text += ' ';
  };
  for (const auto& [key, entry] : recorded_) {
    const WalkStamp& s = entry.stamp;
    // The order of the eight fields must match decode. The key goes last, percent-encoded, so that
    // a space or line feed in it cannot split the line.
    text += entry.sha256.empty() ? std::string_view("-") : std::string_view(entry.sha256);
    text += ' ';
    number(s.size);
    number(s.modifiedNs);
    number(s.changedNs);
    number(s.inode);
    number(s.device);
    number(s.mode);
    text += encodePathSegment(key);
    text += '\n';
  }
  return text;
}

std::optional<FolderIndex> FolderIndex::decode(std::string_view text, std::int64_t writtenNs) {
  // Every line ends in a line feed: a text without one at its end was cut short.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  FolderIndex index;
  index.writtenNs_ = writtenNs;
  if (takeLine(text) != kFirstLine) return std::nullopt;
  while (!text.empty()) {
    std::string_view line = takeLine(text);
    std::vector<std::string_view> parts = fields(line);
    // A SHA-256 digest is 64 hex digits; only its length is checked. One malformed line rejects
    // the whole index.
    if (parts.size() != 8 || (parts[0].size() != 64 && parts[0] != "-")) return std::nullopt;
    Entry entry;
    if (parts[0] != "-") entry.sha256 = std::string(parts[0]);
    WalkStamp& s = entry.stamp;
    std::optional<std::string> key = percentDecode(parts[7]);
    if (!parseNumber(parts[1], s.size) || !parseNumber(parts[2], s.modifiedNs) ||
        !parseNumber(parts[3], s.changedNs) || !parseNumber(parts[4], s.inode) ||
        !parseNumber(parts[5], s.device) || !parseNumber(parts[6], s.mode) || !key)
      return std::nullopt;
    // The end is a hint that suits lines in key order; a key that appears twice keeps its later
    // entry.
    index.loaded_.insert_or_assign(index.loaded_.end(), std::move(*key), std::move(entry));
  }
  return index;
}

}  // namespace api
