// What this machine knows of each file of its tracked folders without
// reading it: the file's stamp (size, times, inode) when its digest was last
// taken, in $XDG_STATE_HOME/vorly/index beside the state file. A file whose
// stamp is unchanged is not read again, as git's index spares git status
// from reading every file. Only a help: a missing or unreadable index means
// every file is read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/folder_walk.hpp"

namespace api {

class FolderIndex {
 public:
  // The index file, or an empty index.
  static FolderIndex load();

  // The digest recorded for the key, when its stamp is the one recorded and
  // the file was not changed in the moment the index was written (a change
  // then could leave the same stamp: git's "racily clean" entries).
  std::optional<std::string> digestOf(const std::string& key, const WalkStamp& stamp) const;

  void record(const std::string& key, const WalkStamp& stamp, const std::string& sha256);

  // A file that the service refused as too large, remembered with its stamp
  // so that it is not sent again until it changes.
  bool refusedAsTooLarge(const std::string& key, const WalkStamp& stamp) const;
  void recordTooLarge(const std::string& key, const WalkStamp& stamp);

  // Writes the index whole, atomically, with the entries recorded since it
  // was loaded alone, unless they are the ones loaded; false when it cannot.
  bool store() const;

  // Pure: the text and back. A line per key: digest, size, modification and
  // change times (ns), inode, device, mode and the key percent-encoded; "-"
  // for the digest of a file refused as too large.
  std::string encode() const;
  static std::optional<FolderIndex> decode(std::string_view text, std::int64_t writtenNs);

 private:
  struct Entry {
    WalkStamp stamp;
    std::string sha256;  // empty: refused as too large
    bool operator==(const Entry&) const = default;
  };
  std::map<std::string, Entry> loaded_;
  std::map<std::string, Entry> recorded_;
  std::int64_t writtenNs_ = 0;  // the index file's modification time
};

}  // namespace api
