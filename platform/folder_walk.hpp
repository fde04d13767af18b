// A walk through a folder and everything below it, for folder tracking: every
// entry looked at with fstatat on the folder's open descriptor, symbolic
// links never followed, so that nothing outside the folder is ever reached.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

// What the walk tells of one entry: enough to know without reading it
// whether a file is as it was (git's index keeps the same).
struct WalkStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // st_mtim
  std::int64_t changedNs = 0;   // st_ctim
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  unsigned mode = 0;  // permission bits

  bool operator==(const WalkStamp&) const = default;
};

struct WalkEntry {
  enum class Kind { file, link, other };
  std::string relativePath;  // "/" between names, no leading "/"
  Kind kind = Kind::file;
  WalkStamp stamp;
  std::string linkTarget;  // for a link: its text, as readlink gives it
};

struct FolderWalk {
  std::vector<WalkEntry> entries;         // in the order of the walk, files and links and others
  std::vector<std::string> emptyFolders;  // folders below the top with nothing kept in them
  std::vector<std::string> unreadable;    // folders that could not be opened, with the reason
};

// Walks `root`, which must be a folder or a link to one. `skip` is asked
// of each entry (its relative path, and whether it is a folder) before it is
// looked into or kept. Error text: "open ROOT: reason".
Result<FolderWalk> walkFolder(const std::string& root,
                              const std::function<bool(std::string_view, bool)>& skip);

// Pure: whether a path below a folder is one that the folder can hold: not
// empty, no leading or trailing "/", no empty, "." or ".." names.
bool isFolderRelativePath(std::string_view path);
