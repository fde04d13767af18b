/*
 * Lists a tree depth first through open descriptors: walk reads and sorts one folder's names, and
 * visit stats each, asks skip, then records the entry or opens the folder and calls walk again.
 * Both add to one FolderWalk and return whether anything was kept, which decides what lands in
 * emptyFolders. A folder that cannot be opened counts as kept, so its parents are not reported
 * empty. Only a failure to open the root fails the whole walk.
 */
#include "platform/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

std::int64_t nanoseconds(const timespec& time) {
  // Widened before the multiplication, which would overflow a 32-bit time_t.
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

WalkStamp stampFrom(const struct stat& status) {
  WalkStamp stamp;
  stamp.size = static_cast<std::uint64_t>(status.st_size);
  stamp.modifiedNs = nanoseconds(status.st_mtim);
  stamp.changedNs = nanoseconds(status.st_ctim);
  stamp.inode = status.st_ino;
  stamp.device = status.st_dev;
  stamp.mode = status.st_mode & 0777;
  return stamp;
}

std::string joined(const std::string& folder, const std::string& name) {
  return folder.empty() ? name : folder + "/" + name;
}

std::string readLinkAt(int folder, const char* name, std::size_t size) {
  std::string target(size > 0 ? size + 1 : 256, '\0');
  for (;;) {
    ssize_t length = ::readlinkat(folder, name, target.data(), target.size());
    if (length < 0) return "";
    // A completely filled buffer may hold a cut-off target, so only a shorter length is accepted.
    // With size 5 the buffer has 6 bytes; if the link now has 9, 6 come back, and the next try has
    // 12.
    if (static_cast<std::size_t>(length) < target.size()) {
      target.resize(static_cast<std::size_t>(length));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

class Walker {
 public:
  Walker(const std::function<bool(std::string_view, bool)>& skip, FolderWalk& walk)
      : skip_(skip), walk_(walk) {}

  // Walks the open folder `fd` (taken over) at `relative`; whether it kept anything.
  bool walk(int fd, const std::string& relative) {
    DIR* directory = ::fdopendir(fd);
    if (!directory) {
      ::close(fd);
      walk_.unreadable.push_back(relative + ": " + systemReason(errno));
      return true;
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    // Sorted, so that every machine reports a folder in the same order.
    std::sort(names.begin(), names.end());
    bool kept = false;
    // Borrowed from `directory`, which owns `fd` by now, so every visit must come before closedir.
    int folder = ::dirfd(directory);
    // visit stands before the ||, so that it still runs for each name once `kept` is true.
    for (const std::string& name : names) kept = visit(folder, name, joined(relative, name)) || kept;
    ::closedir(directory);
    return kept;
  }

 private:
  bool visit(int folder, const std::string& name, const std::string& relative) {
    struct stat status;
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    bool isFolder = S_ISDIR(status.st_mode);
    if (skip_(relative, isFolder)) return false;
    if (isFolder) {
      // O_NOFOLLOW makes this fail if a link has taken the folder's place since fstatat.
      int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        walk_.unreadable.push_back(relative + ": " + systemReason(errno));
        return true;
      }
      bool kept = walk(fd, relative);
      // Skipped entries do not count as kept. With nothing in "a" but an empty "a/b", "a/b" is
      // added first, then "a".
      if (!kept) walk_.emptyFolders.push_back(relative);
      return kept;
    }
    WalkEntry entry;
    entry.relativePath = relative;
    entry.stamp = stampFrom(status);
    if (S_ISREG(status.st_mode)) {
      entry.kind = WalkEntry::Kind::file;
    } else if (S_ISLNK(status.st_mode)) {
      entry.kind = WalkEntry::Kind::link;
      entry.linkTarget = readLinkAt(folder, name.c_str(), static_cast<std::size_t>(status.st_size));
    } else {
      entry.kind = WalkEntry::Kind::other;
    }
    walk_.entries.push_back(std::move(entry));
    return true;
  }

  const std::function<bool(std::string_view, bool)>& skip_;
  FolderWalk& walk_;
};

}  // namespace

Result<FolderWalk> walkFolder(const std::string& root,
                              const std::function<bool(std::string_view, bool)>& skip) {
  // The top may be a link (~/.config into a dotfiles folder); nothing below is followed.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error{"open " + root + ": " + systemReason(errno)};
  FolderWalk walk;
  Walker(skip, walk).walk(fd, "");
  return walk;
}

bool isFolderRelativePath(std::string_view path) {
  if (path.empty()) return false;
  while (true) {
    std::size_t slash = path.find('/');
    std::string_view name = path.substr(0, slash);
    // Catches a trailing slash too: "a/" leaves "" for the second pass, whose name is empty.
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}
