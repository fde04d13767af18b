/*
 * Checks the local file layer against a real file system: reading whole files, replacing them
 * atomically, reading at a fixed size, staging content in a scratch file and making directories.
 * Tests set up files with direct system calls, run the function under test, then look at content,
 * permission bits and the names left in the directory, so a forgotten temporary file shows up too.
 * Tests that change the umask, user, limits or environment do so inside IN_CHILD, since those
 * settings belong to the whole process and would leak into later tests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/local_files.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::kOrdinaryUser;
using testing_support::TempDir;

// The file's content, or its error text in angle brackets.
std::string readWhole(const std::string& path) {
  // Turning an error into text lets one EXPECT_EQ cover both outcomes and show the reason when a
  // read fails unexpectedly.
  Result<std::string> content = readWholeFile(path);
  if (!content.ok()) return "<" + content.error().text + ">";
  return content.value();
}

// Prepares a file without using the code under test. It returns void because the ASSERT macros
// leave the function with a plain return, which also means that a failure here does not by itself
// stop the calling test.
void writeWhole(const std::string& path, const std::string& content, mode_t mode = 0644) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  // The mode given to open is reduced by the umask and ignored for a file that already exists, so
  // the bits are set explicitly.
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link would report its own bits and not its target's.
mode_t permissionsOf(const std::string& path) {
  struct stat status;
  // 07777 + 1 is 010000, one bit beyond the mask used below, so a missing file cannot match any
  // expected mode.
  if (::lstat(path.c_str(), &status) != 0) return 07777 + 1;
  return status.st_mode & 07777;
}

// Hidden names are included, so a temporary file starting with a dot is noticed. A directory that
// cannot be opened gives an empty set, the same as an empty directory.
std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) return names;
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// GoogleTest builds a new fixture object for each test, so each starts with a scratch directory of
// its own. at() joins the text as it stands, which lets tests pass odd forms such as a trailing
// slash.
class FilesTest : public testing::Test {
 protected:
  // As root the permission tests become an ordinary user, who must own it.
  TempDir scratch{TempDir::Owner::ordinaryUser};
  std::string at(const std::string& name) const { return scratch.path() + "/" + name; }
};

// A new file gets the requested mode with the umask bits removed: 0600 and 0644 lose nothing to
// 022, while 0644 under 027 becomes 0640.
TEST_F(FilesTest, NewFileGetsItsModeLessTheUmask) {
  IN_CHILD({
    ::umask(022);
    ASSERT_TRUE(writeFileAtomically(at("registry"), "token", 0600).ok());
    ASSERT_TRUE(writeFileAtomically(at("pulled"), "content", 0644).ok());
    ::umask(027);
    ASSERT_TRUE(writeFileAtomically(at("masked"), "", 0644).ok());
    EXPECT_EQ(permissionsOf(at("registry")), 0600u);
    EXPECT_EQ(permissionsOf(at("pulled")), 0644u);
    EXPECT_EQ(permissionsOf(at("masked")), 0640u);
    EXPECT_EQ(readWhole(at("registry")), "token");
    EXPECT_EQ(readWhole(at("masked")), "");
    EXPECT_EQ(entriesOf(scratch.path()), (std::set<std::string>{"registry", "pulled", "masked"}));
  });
}

// For an existing file the mode argument is ignored and its own bits are carried over. The umask
// of 077 makes this strict: if it were applied to the replacement, 0751 would shrink to 0700. The
// first write is shorter than the old content, so leftover bytes at the end would show.
TEST_F(FilesTest, ExistingFileKeepsItsBitsAndGetsTheNewContentWhole) {
  std::string content;
  // As 7 and 256 share no factor, the pattern runs through all 256 byte values, zero included, so
  // text handling that stops at a zero byte would fail.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 % 256);
  IN_CHILD({
    ::umask(077);
    writeWhole(at("script"), "old content that is longer than the new one", 0751);
    ASSERT_TRUE(writeFileAtomically(at("script"), "new", 0600).ok());
    EXPECT_EQ(readWhole(at("script")), "new");
    EXPECT_EQ(permissionsOf(at("script")), 0751u);
    ASSERT_TRUE(writeFileAtomically(at("script"), content, 0600).ok());
    EXPECT_EQ(readWhole(at("script")), content);
    EXPECT_EQ(permissionsOf(at("script")), 0751u);
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string>{"script"});
  });
}

// Replacing a file by renaming onto the given path would turn a link into a plain file. The links
// must therefore be followed first and the replacement made beside the final target.
TEST_F(FilesTest, SymbolicLinksStayLinksAndTheirTargetsAreReplaced) {
  ASSERT_EQ(::mkdir(at("dotfiles").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("other").c_str(), 0755), 0);
  writeWhole(at("dotfiles/vimrc"), "old", 0640);
  // A chain of relative links, each relative to its own directory.
  ASSERT_EQ(::symlink("dotfiles/vimrc", at("link").c_str()), 0);
  // "../link" counts from the directory "other", not from the working directory. The chain runs
  // other/link2, link, dotfiles/vimrc.
  ASSERT_EQ(::symlink("../link", at("other/link2").c_str()), 0);
  ASSERT_EQ(::symlink("made", at("dangling").c_str()), 0);

  ASSERT_TRUE(writeFileAtomically(at("other/link2"), "new", 0600).ok());
  struct stat status;
  // lstat looks at the link itself; stat would follow it and report the regular file behind it.
  ASSERT_EQ(::lstat(at("link").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  ASSERT_EQ(::lstat(at("other/link2").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readWhole(at("dotfiles/vimrc")), "new");
  EXPECT_EQ(permissionsOf(at("dotfiles/vimrc")), 0640u);
  // The target's directory holds just the target, so no temporary file was left beside it.
  EXPECT_EQ(entriesOf(at("dotfiles")), std::set<std::string>{"vimrc"});

  // A link to nothing yet: the file is made where it points.
  ASSERT_TRUE(writeFileAtomically(at("dangling"), "made", 0600).ok());
  ASSERT_EQ(::lstat(at("dangling").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readWhole(at("made")), "made");
}

// The name is joined to the scratch directory by at(), and expected is compared with the entire
// error text, path included.
struct RefusalCase {
  std::string name;
  std::string expected;  // after the path
};

TEST_F(FilesTest, RefusesWhatCannotBeReplaced) {
  ASSERT_EQ(::mkdir(at("dir").c_str(), 0755), 0);
  // Two links that point at each other, so following them has to stop with an error and not go on
  // without end.
  ASSERT_EQ(::symlink("loop2", at("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", at("loop2").c_str()), 0);
  writeWhole(at("file"), "x");
  // A plain open of a FIFO for writing waits until some process reads from it. The kind of file
  // has to be found out without such a wait, or this test would hang.
  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
  const RefusalCase kCases[] = {
      {"dir", "open " + at("dir") + ": is a directory"},
      {"dir/", "open " + at("dir/") + ": is a directory"},
      {"missing/x", "open " + at("missing/x") + ": no such file or directory"},
      {"file/x", "open " + at("file/x") + ": not a directory"},
      {"loop1", "open " + at("loop1") + ": too many levels of symbolic links"},
      {"fifo", "open " + at("fifo") + ": not a regular file"},
  };
  for (const RefusalCase& c : kCases) {
    Status error = writeFileAtomically(at(c.name), "content", 0644);
    ASSERT_FALSE(error.ok()) << c.name;
    // The message quotes the path as the caller gave it: "dir/" keeps its slash, and "file/x" is
    // named in full although "file" is the element at fault.
    EXPECT_EQ(error.error().text, c.expected);
  }
  EXPECT_EQ(readWhole(at("file")), "x");
  EXPECT_EQ(entriesOf(at("dir")), std::set<std::string>{});
}

TEST_F(FilesTest, EmptyPathNamesNoFile) {
  Status error = writeFileAtomically("", "content", 0600);
  ASSERT_FALSE(error.ok());
  EXPECT_EQ(error.error().text, "open : no such file or directory");
}

// The directory is writable here, so a rename over the file would be allowed by the system; the
// refusal has to come from checking the file's own permission. Root passes such checks regardless
// of the bits, hence the change of user.
TEST_F(FilesTest, ReadOnlyFileIsRefusedAndUnchanged) {
  IN_CHILD({
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    writeWhole(at("readonly"), "keep me", 0444);
    Status error = writeFileAtomically(at("readonly"), "new", 0600);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text, "open " + at("readonly") + ": permission denied");
    EXPECT_EQ(readWhole(at("readonly")), "keep me");
    EXPECT_EQ(permissionsOf(at("readonly")), 0444u);
  });
}

// The reverse case: the file itself is writable but its directory takes no new names, so no
// replacement can be made beside it. The write must fail instead of falling back to overwriting
// the file in place, which could leave it half written.
TEST_F(FilesTest, DirectoryWithoutWritePermissionLeavesTheOldFileWhole) {
  IN_CHILD({
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    ASSERT_EQ(::mkdir(at("locked").c_str(), 0755), 0);
    writeWhole(at("locked/.vorly.json"), "old registry", 0600);
    ASSERT_EQ(::chmod(at("locked").c_str(), 0555), 0);
    for (const char* name : {"locked/.vorly.json", "locked/new"}) {
      Status error = writeFileAtomically(at(name), "new registry", 0600);
      ASSERT_FALSE(error.ok()) << name;
      // The path in the message is the one asked for, not that of a temporary file.
      EXPECT_EQ(error.error().text, "open " + at(name) + ": permission denied");
    }
    EXPECT_EQ(readWhole(at("locked/.vorly.json")), "old registry");
    EXPECT_EQ(entriesOf(at("locked")), std::set<std::string>{".vorly.json"});
  });
}

// The limit of 4096 bytes lies far below the 100000 to be written, so the failure comes after the
// replacement has been started. SIGXFSZ must be ignored, because by default it ends the process;
// once ignored, write reports "file too large" instead.
TEST_F(FilesTest, FailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  IN_CHILD({
    writeWhole(at("big"), "old content", 0644);
    // A file size limit makes the write itself fail part way.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {4096, 4096};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Status error = writeFileAtomically(at("big"), std::string(100000, 'x'), 0644);
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text, "write " + at("big") + ": file too large");
    EXPECT_EQ(readWhole(at("big")), "old content");
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string>{"big"});
  });
}

// A replacement is a new file and would belong to root, so owner and group have to be carried over
// along with the bits. Otherwise the user would lose access to their own file.
TEST_F(FilesTest, RootKeepsTheOwnerOfAnExistingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can replace another user's file";
  writeWhole(at("theirs"), "old", 0640);
  ASSERT_EQ(::chown(at("theirs").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  ASSERT_TRUE(writeFileAtomically(at("theirs"), "new", 0600).ok());
  struct stat status;
  ASSERT_EQ(::stat(at("theirs").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, kOrdinaryUser);
  EXPECT_EQ(status.st_gid, kOrdinaryUser);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(readWhole(at("theirs")), "new");
}

TEST_F(FilesTest, ReadsWholeFilesAndReportsFailures) {
  std::string content(70000, '\0');
  // 251 is prime, so the pattern does not line up with buffers whose size is a power of two, and a
  // block that was repeated or misplaced would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  writeWhole(at("data"), content);
  EXPECT_EQ(readWhole(at("data")), content);
  writeWhole(at("empty"), "");
  EXPECT_EQ(readWhole(at("empty")), "");
  EXPECT_EQ(readWhole(at("missing")), "<open " + at("missing") + ": no such file or directory>");
  // Opening a directory for reading succeeds and only the read fails, which is why this message
  // starts with "read" while the missing file gives "open".
  EXPECT_EQ(readWhole(scratch.path()), "<read " + scratch.path() + ": is a directory>");
}

// A pipe reports no useful size, so reading has to go on until the end of input. 20000 bytes fit
// into a Linux pipe's default buffer, so the write finishes before anyone reads; closing the write
// end is what lets the reader see the end.
TEST_F(FilesTest, ReadsStreamsOfUnknownLength) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string content(20000, 'p');
  ASSERT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(ends[1]);
  OpenFile readEnd(ends[0]);
  Result<std::string> read = readToEnd(readEnd, "pipe");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value(), content);
}

// The whole content of a SizedFile read in pieces of `piece` bytes, or
// "<failed>" when a read fails.
std::string readInPieces(SizedFile& file, std::size_t piece) {
  std::string content;
  std::string buffer(piece, '\0');
  // The content gathered so far gives the next offset, and only the bytes actually read are
  // appended. A read may be shorter than the piece, but the loop ends only if each successful one
  // gives at least one byte.
  while (content.size() < file.size()) {
    std::optional<std::size_t> got = file.readAt(content.size(), buffer.data(), buffer.size());
    if (!got) return "<failed>";
    content.append(buffer, 0, *got);
  }
  return content;
}

TEST_F(FilesTest, SizedFileGivesExactlyTheSizeItWasOpenedWith) {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
  writeWhole(at("data"), content);
  // From single bytes to a piece larger than the file, where one read asks for 1000000 bytes and
  // may return at most 300000.
  for (std::size_t piece : {1u, 4096u, 65536u, 1000000u}) {
    SCOPED_TRACE(piece);
    Result<SizedFile> file = SizedFile::open(at("data"));
    ASSERT_TRUE(file.ok()) << file.error().text;
    EXPECT_EQ(file.value().size(), content.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes of binary data.
    EXPECT_TRUE(readInPieces(file.value(), piece) == content);
    EXPECT_FALSE(file.value().failed());
  }
  writeWhole(at("empty"), "");
  Result<SizedFile> empty = SizedFile::open(at("empty"));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().size(), 0u);
}

// A file that changes size while it is read is never taken for its content.
TEST_F(FilesTest, SizedFileThatChangesSizeWhileReadFails) {
  struct Case {
    const char* name;
    void (*change)(const std::string& path);
  };
  // The file shrinks from 100000 to 5000 bytes or grows to 100004. Growth is the harder one to
  // notice: readInPieces asks for no more than the original 100000 bytes, which are all still
  // there, so readAt itself must find the change.
  const Case kCases[] = {
      {"shrinks", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 5000), 0); }},
      {"grows", [](const std::string& path) {
         int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "more", 4), 4);
         ::close(fd);
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    writeWhole(at("changing"), std::string(100000, 'c'));
    Result<SizedFile> file = SizedFile::open(at("changing"));
    ASSERT_TRUE(file.ok());
    char buffer[4096];
    // One read succeeds before the change, which shows that the later failure comes from the
    // change and not from the file.
    ASSERT_EQ(file.value().readAt(0, buffer, sizeof buffer), sizeof buffer);
    c.change(at("changing"));
    EXPECT_EQ(readInPieces(file.value(), 4096), "<failed>");
    EXPECT_TRUE(file.value().failed());
    EXPECT_FALSE(file.value().readAt(0, buffer, sizeof buffer));  // and stays failed
  }
}

// A FIFO has no size to ask for, yet size() must be known once open returns. The expected 20000
// means that open has already taken in the content up to its end.
TEST_F(FilesTest, SizedFileRefusesDirectoriesAndReadsPipesWhole) {
  Result<SizedFile> directory = SizedFile::open(scratch.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().text, "read " + scratch.path() + ": is a directory");
  Result<SizedFile> missing = SizedFile::open(at("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + at("missing") + ": no such file or directory");

  ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
  IN_CHILD({
    if (::fork() == 0) {
      // Opening either end of a FIFO waits for the other, so the writer needs a process of its
      // own; in a single one, the first open would block.
      int fd = ::open(at("fifo").c_str(), O_WRONLY);
      std::string content(20000, 'f');
      (void)!::write(fd, content.data(), content.size());
      // Leaves without running destructors or exit handlers, so this writer does not remove the
      // scratch directory that its parent still uses.
      std::_Exit(0);
    }
    Result<SizedFile> pipe = SizedFile::open(at("fifo"));
    ASSERT_TRUE(pipe.ok()) << pipe.error().text;
    EXPECT_EQ(pipe.value().size(), 20000u);
    EXPECT_EQ(readInPieces(pipe.value(), 3000), std::string(20000, 'f'));
  });
}

// The old content stays visible through create and write, and commit swaps in the new one in a
// single step.
TEST_F(FilesTest, ReplacementTakesThePlaceOnlyWhenCommitted) {
  writeWhole(at("target"), "old", 0640);
  {
    // Goes out of scope without a commit, which must discard both the written text and its
    // temporary file.
    Result<ReplacementFile> dropped = ReplacementFile::create(at("target"), 0644);
    ASSERT_TRUE(dropped.ok()) << dropped.error().text;
    ASSERT_TRUE(dropped.value().write("never").ok());
  }
  EXPECT_EQ(readWhole(at("target")), "old");
  EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string>{"target"});

  Result<ReplacementFile> file = ReplacementFile::create(at("target"), 0644);
  ASSERT_TRUE(file.ok());
  std::string expected;
  // One million bytes in 100 pieces, with the letter changing from piece to piece, so pieces that
  // were lost or swapped would change the result.
  for (int i = 0; i < 100; ++i) {
    std::string piece(10000, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(file.value().write(piece).ok());
    expected += piece;
  }
  EXPECT_EQ(readWhole(at("target")), "old");  // not before the commit
  ASSERT_TRUE(file.value().commit().ok());
  EXPECT_TRUE(readWhole(at("target")) == expected);
  EXPECT_EQ(permissionsOf(at("target")), 0640u);
  EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string>{"target"});

  EXPECT_EQ(ReplacementFile::create(scratch.path(), 0644).error().text,
            "open " + scratch.path() + ": is a directory");
}

// The scratch directory looks empty while the file is in use, so nothing is left to clean up even
// if the process is killed. The 50 pieces differ in their byte value, which checks their order
// through copyInto and commit. With TMPDIR set to a missing directory, create fails and names that
// directory.
TEST_F(FilesTest, ScratchFileLeavesNoNameAndCopiesWhatWasWritten) {
  IN_CHILD({
    ASSERT_EQ(::setenv("TMPDIR", scratch.path().c_str(), 1), 0);
    Result<ScratchFile> scratchFile = ScratchFile::create();
    ASSERT_TRUE(scratchFile.ok()) << scratchFile.error().text;
    EXPECT_TRUE(entriesOf(scratch.path()).empty());
    std::string content;
    for (int i = 0; i < 50; ++i) content += std::string(20000, static_cast<char>(i));
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(scratchFile.value().write(content.substr(i * 20000, 20000)).ok());
    Result<ReplacementFile> target = ReplacementFile::create(at("placed"), 0600);
    ASSERT_TRUE(target.ok());
    ASSERT_TRUE(scratchFile.value().copyInto(target.value()).ok());
    ASSERT_TRUE(target.value().commit().ok());
    EXPECT_TRUE(readWhole(at("placed")) == content);
    EXPECT_EQ(entriesOf(scratch.path()), std::set<std::string>{"placed"});

    ASSERT_EQ(::setenv("TMPDIR", at("missing").c_str(), 1), 0);
    Result<ScratchFile> nowhere = ScratchFile::create();
    ASSERT_FALSE(nowhere.ok());
    EXPECT_EQ(nowhere.error().text, "open " + at("missing") + ": no such file or directory");
  });
}

// New directories get 0777 less the umask: 0755 under 022 and 0777 under 0. Doubled and trailing
// slashes and "." elements add no levels. The umask is 0 by the time a/b is asked for again, so
// its unchanged 0755 shows that existing directories are not touched.
TEST_F(FilesTest, MakeDirectoriesCreatesEveryMissingOne) {
  IN_CHILD({
    ::umask(022);
    ASSERT_TRUE(makeDirectories(at("a/b/c")).ok());
    EXPECT_EQ(permissionsOf(at("a")), 0755u);
    EXPECT_EQ(permissionsOf(at("a/b/c")), 0755u);
    ::umask(0);
    ASSERT_TRUE(makeDirectories(at("a/b/d//e/")).ok());
    EXPECT_EQ(permissionsOf(at("a/b/d")), 0777u);
    EXPECT_EQ(permissionsOf(at("a/b/d/e")), 0777u);
    // What exists is left as it is.
    ASSERT_TRUE(makeDirectories(at("a/b")).ok());
    ASSERT_TRUE(makeDirectories(at("a/./b/.")).ok());
    EXPECT_EQ(permissionsOf(at("a/b")), 0755u);
  });
}

// The error names the first element that stands in the way, not the path asked for: "file/b/c" is
// reported as "file".
TEST_F(FilesTest, MakeDirectoriesNamesTheElementThatFailed) {
  writeWhole(at("file"), "x");
  // Far more elements than a call per level could take.
  std::string deepBelowFile = at("file");
  // The path grows past 200000 bytes, far beyond Linux's limit of 4096 for one path, so handing it
  // over whole would fail as too long. The expected text still names "file", the element that
  // really blocks it.
  for (int i = 0; i < 100'000; ++i) deepBelowFile += "/x";
  struct Case {
    std::string path;
    std::string expected;
  };
  // In the first case the path exists but is a regular file. The system's mkdir would say "file
  // exists" there; the message expected is the more telling "not a directory".
  const Case kCases[] = {
      {at("file"), "mkdir " + at("file") + ": not a directory"},
      {at("file/b"), "mkdir " + at("file") + ": not a directory"},
      {at("file/b/c"), "mkdir " + at("file") + ": not a directory"},
      {"", "mkdir : no such file or directory"},
      // Far more elements than a call per level could take.
      {deepBelowFile, "mkdir " + at("file") + ": not a directory"},
  };
  for (const Case& c : kCases) {
    Status error = makeDirectories(c.path);
    // Cuts the path for the failure message, as the longest one would flood the output.
    ASSERT_FALSE(error.ok()) << c.path.substr(0, 80);
    EXPECT_EQ(error.error().text, c.expected);
  }
  EXPECT_EQ(readWhole(at("file")), "x");
}

// With mode 0555 the parent can be entered but not changed. Creation stops at the first missing
// level, so the message names locked/x and not locked/x/y. Root would not be refused, hence the
// ordinary user.
TEST_F(FilesTest, MakeDirectoriesReportsARefusedParent) {
  IN_CHILD({
    ASSERT_TRUE(testing_support::becomeOrdinaryUser());
    ASSERT_EQ(::mkdir(at("locked").c_str(), 0555), 0);
    Status error = makeDirectories(at("locked/x/y"));
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text, "mkdir " + at("locked/x") + ": permission denied");
  });
}

}  // namespace
