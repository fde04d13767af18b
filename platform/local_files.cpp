#include "platform/local_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <map>
#include <vector>

#include "platform/folder_flushes.hpp"
#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

Error fileError(const char* operation, const std::string& path, int errnoValue) {
  return Error{std::string(operation) + " " + path + ": " + systemReason(errnoValue)};
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  while (true) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where a write through `path` lands: symbolic links followed to the end.
struct Target {
  std::string path;
  bool exists = false;
  struct stat status {};
};

constexpr int kMaxLinkDepth = 40;

// On failure returns the errno value that opening the path would report.
int resolveTarget(const std::string& path, Target& target) {
  target.path = path;
  for (int depth = 0; depth <= kMaxLinkDepth; ++depth) {
    if (::lstat(target.path.c_str(), &target.status) != 0) {
      if (errno != ENOENT) return errno;
      target.exists = false;  // a new file, possibly at a dangling link's end
      return 0;
    }
    if (!S_ISLNK(target.status.st_mode)) {
      target.exists = true;
      return 0;
    }
    std::string link(static_cast<size_t>(target.status.st_size > 0 ? target.status.st_size : 256) + 1, '\0');
    while (true) {
      ssize_t length = ::readlink(target.path.c_str(), link.data(), link.size());
      if (length < 0) return errno;
      if (static_cast<size_t>(length) < link.size()) {
        link.resize(static_cast<size_t>(length));
        break;
      }
      link.resize(link.size() * 2);  // the link changed under us; read again
    }
    target.path = (!link.empty() && link[0] == '/') ? link : directoryOf(target.path) + "/" + link;
  }
  return ELOOP;
}

constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomLetters = 6;

// The name of a replacement's new file beside `target`, before its letters.
// A long name is shortened so that the temporary name stays within NAME_MAX.
std::string temporaryPrefixOf(const std::string& target) {
  // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) on "." + temporary.
  std::string prefix = ".";
  prefix += baseOf(target).substr(0, 200);
  prefix += ".tmp-";
  return prefix;
}

// A new file beside `target`, opened for writing, created with `mode` so that
// the kernel applies the file-creation mask (and any default ACL) exactly as
// it would to the file itself. It is locked while it is open: a file like
// it that nobody holds is a leftover (removeLeftoverReplacements).
int createTemporaryBeside(const std::string& target, mode_t mode, std::string& temporaryPath) {
  std::string prefix = directoryOf(target) + "/" + temporaryPrefixOf(target);
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[kRandomLetters];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      // No randomness at hand: O_EXCL still keeps the name ours alone.
      for (size_t k = 0; k < sizeof random; ++k) {
        random[k] = static_cast<unsigned char>((::getpid() >> (3 * k)) + 31 * attempt + static_cast<int>(k));
      }
    }
    temporaryPath = prefix;
    for (unsigned char byte : random) temporaryPath += kLetters[byte % (sizeof kLetters - 1)];
    int fd = openRetrying(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// Refuses what writing the existing file in place would refuse, and what a
// rename would wrongly turn into a regular file.
Status checkExistingTarget(const std::string& path, const Target& target) {
  if (S_ISDIR(target.status.st_mode)) return fileError("open", path, EISDIR);
  if (!S_ISREG(target.status.st_mode)) return Error{"open " + path + ": not a regular file"};
  int probe = openRetrying(target.path.c_str(), O_WRONLY | O_CLOEXEC);
  if (probe < 0) return fileError("open", path, errno);
  ::close(probe);
  return Status::success();
}

}  // namespace

Result<OpenFile> openForReading(const std::string& path) {
  int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path, errno);
  return OpenFile(fd);
}

Result<std::string> readToEnd(const OpenFile& file, const std::string& path) {
  struct stat status;
  size_t expected = 0;
  if (::fstat(file.fd(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
    expected = static_cast<size_t>(status.st_size);
  }
  std::string content;
  if (int error = readAll(file.fd(), content, expected)) return fileError("read", path, error);
  return content;
}

Result<std::string> readWholeFile(const std::string& path) {
  Result<OpenFile> file = openForReading(path);
  if (!file.ok()) return file.error();
  return readToEnd(file.value(), path);
}

Result<SizedFile> SizedFile::open(const std::string& path) {
  Result<OpenFile> file = openForReading(path);
  if (!file.ok()) return file.error();
  struct stat status;
  if (::fstat(file.value().fd(), &status) != 0) return fileError("read", path, errno);
  if (S_ISDIR(status.st_mode)) return fileError("read", path, EISDIR);
  if (!S_ISREG(status.st_mode)) {
    Result<std::string> content = readToEnd(file.value(), path);
    if (!content.ok()) return content.error();
    return SizedFile(std::move(content.value()));
  }
  return SizedFile(std::move(file.value()), static_cast<std::uint64_t>(status.st_size));
}

std::optional<std::size_t> SizedFile::readAt(std::uint64_t offset, char* into, std::size_t count) {
  if (failed_ || offset >= size_ || count == 0) {
    failed_ = true;
    return std::nullopt;
  }
  count = static_cast<std::size_t>(std::min<std::uint64_t>(count, size_ - offset));
  if (file_.fd() < 0) {
    content_.copy(into, count, static_cast<std::size_t>(offset));
    return count;
  }
  ssize_t got = readSomeAt(file_.fd(), into, count, offset);
  if (got <= 0) {
    failed_ = true;  // a read error, or the file now ends before its size
    return std::nullopt;
  }
  std::size_t read = static_cast<std::size_t>(got);
  if (offset + read == size_) {
    // The last piece: the file must end here.
    char beyond;
    if (readSomeAt(file_.fd(), &beyond, 1, size_) != 0) {
      failed_ = true;
      return std::nullopt;
    }
  }
  return read;
}

Result<ReplacementFile> ReplacementFile::create(const std::string& path, mode_t newFileMode) {
  if (path.empty()) return fileError("open", path, ENOENT);
  if (path.back() == '/') return fileError("open", path, EISDIR);
  Target target;
  if (int error = resolveTarget(path, target)) return fileError("open", path, error);
  if (target.exists) {
    if (Status refused = checkExistingTarget(path, target); !refused.ok()) return refused.error();
  }
  ReplacementFile file;
  file.path_ = path;
  file.targetPath_ = target.path;
  file.targetExisted_ = target.exists;
  file.targetOwner_ = target.status.st_uid;
  file.targetGroup_ = target.status.st_gid;
  file.targetMode_ = target.status.st_mode & 07777;
  file.fd_ = createTemporaryBeside(target.path, target.exists ? 0600 : newFileMode, file.temporaryPath_);
  if (file.fd_ < 0) return fileError("open", path, errno);
  return file;
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : path_(std::move(other.path_)),
      targetPath_(std::move(other.targetPath_)),
      temporaryPath_(std::move(other.temporaryPath_)),
      targetExisted_(other.targetExisted_),
      targetOwner_(other.targetOwner_),
      targetGroup_(other.targetGroup_),
      targetMode_(other.targetMode_),
      fd_(other.fd_),
      flushed_(other.flushed_) {
  other.fd_ = -1;
  other.temporaryPath_.clear();
}

ReplacementFile::~ReplacementFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
}

Status ReplacementFile::fail(const char* operation, int errnoValue) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temporaryPath_.empty()) ::unlink(temporaryPath_.c_str());
  temporaryPath_.clear();
  return fileError(operation, path_, errnoValue);
}

Status ReplacementFile::write(std::string_view data) {
  if (fd_ < 0) return fileError("write", path_, EBADF);
  if (int error = writeAll(fd_, data)) return fail("write", error);
  return Status::success();
}

void ReplacementFile::startWriteback() {
  // Only a hint: flush() waits for the data whatever happens here.
  if (fd_ >= 0) (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
}

Status ReplacementFile::flush() {
  if (flushed_) return Status::success();
  if (fd_ < 0) return fileError("write", path_, EBADF);
  if (::fsync(fd_) != 0) return fail("write", errno);
  if (targetExisted_) {
    uid_t me = ::geteuid();
    if (me == 0 || me == targetOwner_) {
      // Keeping the owner may be impossible (a group we are not in); the
      // content still goes in, owned by us.
      if (::fchown(fd_, targetOwner_, targetGroup_) != 0) {
        (void)::fchown(fd_, static_cast<uid_t>(-1), targetGroup_);
      }
    }
    // After fchown, which clears set-user-ID bits.
    if (::fchmod(fd_, targetMode_) != 0) return fail("rename", errno);
  }
  int closeResult = ::close(fd_);
  fd_ = -1;
  if (closeResult != 0 && errno != EINTR) return fail("write", errno);
  flushed_ = true;
  return Status::success();
}

Status ReplacementFile::rename(bool* newcomerKept) {
  if (!newcomerKept || targetExisted_) {
    if (::rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) return fail("rename", errno);
    return Status::success();
  }
  if (::renameat2(AT_FDCWD, temporaryPath_.c_str(), AT_FDCWD, targetPath_.c_str(), RENAME_NOREPLACE) == 0)
    return Status::success();
  *newcomerKept = errno == EEXIST;
  if (errno != EINVAL && errno != ENOSYS) return fail("rename", errno);
  // A file system that cannot refuse in the rename itself: a look just before.
  struct stat status;
  if (::lstat(targetPath_.c_str(), &status) == 0) {
    *newcomerKept = true;
    return fail("rename", EEXIST);
  }
  if (::rename(temporaryPath_.c_str(), targetPath_.c_str()) != 0) return fail("rename", errno);
  return Status::success();
}

Status ReplacementFile::commit(FolderFlushes* flushLater, bool* newcomerKept) {
  if (temporaryPath_.empty()) return fileError("write", path_, EBADF);
  if (Status flushedNow = flush(); !flushedNow.ok()) return flushedNow;
  if (Status renamed = rename(newcomerKept); !renamed.ok()) return renamed;
  temporaryPath_.clear();
  if (flushLater) {
    flushLater->add(directoryOf(targetPath_));
  } else {
    flushFolder(directoryOf(targetPath_));
  }
  return Status::success();
}

namespace {

bool isTemporaryName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + kRandomLetters || name.compare(0, prefix.size(), prefix) != 0)
    return false;
  return name.find_first_not_of(kLetters, prefix.size()) == std::string::npos;
}

// The names in the folder that look like a replacement's new file, listed once.
const std::vector<std::string>& temporaryNamesIn(const std::string& folder) {
  static std::map<std::string, std::vector<std::string>> listed;
  auto [place, isNew] = listed.try_emplace(folder);
  if (!isNew) return place->second;
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) return place->second;
  while (dirent* entry = ::readdir(directory)) {
    std::string name = entry->d_name;
    if (name.size() > 1 + kRandomLetters && name[0] == '.' && name.find(".tmp-") != std::string::npos)
      place->second.push_back(std::move(name));
  }
  ::closedir(directory);
  return place->second;
}

}  // namespace

void removeLeftoverReplacements(const std::string& path) {
  Target target;
  if (path.empty() || resolveTarget(path, target) != 0) return;
  std::string folder = directoryOf(target.path);
  std::string prefix = temporaryPrefixOf(target.path);
  for (const std::string& name : temporaryNamesIn(folder)) {
    if (!isTemporaryName(name, prefix)) continue;
    std::string leftover = folder + "/" + name;
    int fd = openRetrying(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat status;
    // Ours, a file, and held by no run that is still writing it.
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(leftover.c_str());
    ::close(fd);
  }
}

int openUnnamedFile(const std::string& folder) {
  int fd = openRetrying(folder.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, unlinked at once.
  std::string name = folder + "/.vorly-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

Result<ScratchFile> ScratchFile::create() {
  const char* variable = std::getenv("TMPDIR");
  std::string directory = variable && *variable ? variable : "/tmp";
  int fd = openUnnamedFile(directory);
  if (fd < 0) return fileError("open", directory, errno);
  return ScratchFile(OpenFile(fd), directory);
}

Status ScratchFile::write(std::string_view data) {
  if (int error = writeAll(file_.fd(), data)) return fileError("write", directory_, error);
  length_ += data.size();
  return Status::success();
}

std::optional<std::size_t> ScratchFile::readAt(std::uint64_t offset, char* into, std::size_t count) const {
  if (offset >= length_) return std::nullopt;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(count, length_ - offset));
  ssize_t got = readSomeAt(file_.fd(), into, want, offset);
  if (got <= 0) return std::nullopt;
  return static_cast<std::size_t>(got);
}

Status ScratchFile::copyInto(ReplacementFile& target) const {
  std::string buffer(256 * 1024, '\0');
  std::uint64_t offset = 0;
  while (offset < length_) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
    ssize_t got = readSomeAt(file_.fd(), buffer.data(), want, offset);
    if (got <= 0) return fileError("read", directory_, got < 0 ? errno : EIO);
    std::string_view piece(buffer.data(), static_cast<std::size_t>(got));
    if (Status error = target.write(piece); !error.ok()) return error;
    offset += static_cast<std::uint64_t>(got);
  }
  return Status::success();
}

Status copyFile(const std::string& from, const std::string& to, mode_t newFileMode) {
  Result<OpenFile> source = openForReading(from);
  if (!source.ok()) return source.error();
  Result<ReplacementFile> file = ReplacementFile::create(to, newFileMode);
  if (!file.ok()) return file.error();
  std::string buffer(256 * 1024, '\0');
  while (true) {
    ssize_t got = readSome(source.value().fd(), buffer.data(), buffer.size());
    if (got < 0) return fileError("read", from, errno);
    if (got == 0) break;
    if (Status error = file.value().write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        !error.ok())
      return error;
  }
  return file.value().commit();
}

Status writeFileAtomically(const std::string& path, const std::string& content, mode_t newFileMode,
                           FolderFlushes* flushLater) {
  // Written beside the target and renamed over it: a failure at any point
  // leaves the old file whole.
  Result<ReplacementFile> file = ReplacementFile::create(path, newFileMode);
  if (!file.ok()) return file.error();
  if (Status error = file.value().write(content); !error.ok()) return error;
  return file.value().commit(flushLater);
}

Status makeDirectories(const std::string& path) {
  // Settle what is there first, walking up to the first directory that
  // exists, then make the missing ones top down. A loop, not a call per
  // level, and one buffer cut short in place: a typed path may hold any
  // number of elements.
  std::string buffer = path;
  auto prefix = [&](size_t length) {
    buffer.assign(path, 0, length);
    return buffer.c_str();
  };
  std::vector<size_t> missingEnds;  // lengths of the missing prefixes, deepest first
  size_t end = path.size();
  while (true) {
    struct stat status;
    buffer.resize(end);  // only ever shorter on the way up: no copy
    if (::stat(buffer.c_str(), &status) == 0) {
      if (S_ISDIR(status.st_mode)) break;
      return fileError("mkdir", buffer, ENOTDIR);
    }
    missingEnds.push_back(end);
    size_t elementEnd = end;
    while (elementEnd > 0 && path[elementEnd - 1] == '/') --elementEnd;
    size_t elementStart = elementEnd;
    while (elementStart > 0 && path[elementStart - 1] != '/') --elementStart;
    if (elementStart <= 1) break;
    end = elementStart - 1;
  }
  for (auto it = missingEnds.rbegin(); it != missingEnds.rend(); ++it) {
    if (::mkdir(prefix(*it), 0777) == 0) continue;
    int error = errno;
    // "foo/." and the like, or a directory made meanwhile by someone else.
    struct stat status;
    if (::lstat(buffer.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) continue;
    return fileError("mkdir", buffer, error);
  }
  return Status::success();
}
