// The check of a durable replacement tells each missing step: a test that
// relies on it fails when the program leaves a step out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_vorly.hpp"
#include "tests/support/syscall_trace.hpp"

namespace testing_support {
namespace {

// A log as straceLauncher writes it, for a replacement of /d/f by /d/.f.tmp.
std::vector<Syscall> callsOf(const std::vector<std::string>& lines) {
  // Nothing here runs the calls: the lines go into a log in a temporary folder, and only their
  // text names /d.
  TempDir dir;
  std::string log = dir.path() + "/log";
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  writeFile(log, text);
  return readSyscallLog(log, "/d");
}

// The six constants from here on, in this order, form one complete replacement. Each line starts
// with the id of the calling thread, 7, and strace adds the path behind a descriptor in angle
// brackets, as in 3</d/.f.tmp>.
const std::string kCreate =
    R"(7 openat(AT_FDCWD</d>, "/d/.f.tmp", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0600) = 3</d/.f.tmp>)";
// The data is elided, so the sizes carry the meaning: 5 is the count asked for and the count
// written. The short write case changes only the result, to 3.
const std::string kWrite = R"(7 write(3</d/.f.tmp>, ""..., 5) = 5)";
const std::string kFlush = R"(7 fsync(3</d/.f.tmp>) = 0)";
const std::string kRename = R"(7 rename("/d/.f.tmp", "/d/f") = 0)";
// Descriptor 4 is the directory itself. A rename changes the directory, so it needs a flush of its
// own to last through a crash.
const std::string kOpenDirectory = R"(7 openat(AT_FDCWD</d>, "/d", O_RDONLY|O_CLOEXEC|O_DIRECTORY) = 4</d>)";
const std::string kFlushDirectory = R"(7 fsync(4</d>) = 0)";

// Most cases are the complete sequence with one step dropped, moved or changed. The whole list of
// problems is compared, so a step wrongly reported fails a case just as a missed one does.
TEST(ReplacementCheckTest, NamesEachMissingStep) {
  struct Case {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> problems;
  };
  // A flush counts only if it succeeds and comes at the right point: an fsync that returns -1, or
  // one before the last write, gives the same problem as none. In the last case thread 8 cuts into
  // the write of thread 7, and the two halves have to be joined into one write of 5 bytes for the
  // list to stay empty.
  const Case cases[] = {
      {"all steps", {kCreate, kWrite, kFlush, kRename, kOpenDirectory, kFlushDirectory}, {}},
      {"all steps, renameat2 relative to a directory",
       {kCreate, kWrite, R"(7 fdatasync(3</d/.f.tmp>) = 0)",
        R"(7 renameat2(AT_FDCWD</d>, ".f.tmp", AT_FDCWD</d>, "f", RENAME_NOREPLACE) = 0)", kOpenDirectory,
        kFlushDirectory},
       {}},
      {"no flush of the file",
       {kCreate, kWrite, kRename, kOpenDirectory, kFlushDirectory},
       {"/d/.f.tmp not flushed between its last write and the rename"}},
      {"flush before the last write",
       {kCreate, kFlush, kWrite, kRename, kOpenDirectory, kFlushDirectory},
       {"/d/.f.tmp not flushed between its last write and the rename"}},
      {"a failed flush",
       {kCreate, kWrite, R"(7 fsync(3</d/.f.tmp>) = -1 EIO (Input/output error))", kRename, kOpenDirectory,
        kFlushDirectory},
       {"/d/.f.tmp not flushed between its last write and the rename"}},
      {"no flush of the directory",
       {kCreate, kWrite, kFlush, kRename, kOpenDirectory},
       {"the directory /d not flushed after the rename"}},
      {"directory flushed before the rename",
       {kCreate, kWrite, kFlush, kOpenDirectory, kFlushDirectory, kRename},
       {"the directory /d not flushed after the rename"}},
      {"short write",
       {kCreate, R"(7 write(3</d/.f.tmp>, ""..., 5) = 3)", kFlush, kRename, kOpenDirectory, kFlushDirectory},
       {"3 bytes written to /d/.f.tmp, not 5"}},
      {"written in place",
       {R"(7 openat(AT_FDCWD</d>, "/d/f", O_WRONLY|O_CREAT|O_TRUNC, 0600) = 3</d/f>)",
        R"(7 write(3</d/f>, ""..., 5) = 5)"},
       {R"(written in place: 3</d/f>, ""..., 5)", "no rename over /d/f"}},
      {"temporary file with a wider mode",
       {R"(7 openat(AT_FDCWD</d>, "/d/.f.tmp", O_WRONLY|O_CREAT|O_EXCL, 0644) = 3</d/.f.tmp>)", kWrite,
        kFlush, kRename, kOpenDirectory, kFlushDirectory},
       {R"(temporary file not created with mode 0600: AT_FDCWD</d>, "/d/.f.tmp", O_WRONLY|O_CREAT|O_EXCL, 0644)"}},
      {"a write interrupted by another thread",
       {kCreate, "7 write(3</d/.f.tmp>, \"\"..., 5 <unfinished ...>",
        "8 openat(AT_FDCWD</d>, \"/etc/hosts\", O_RDONLY) = 5</etc/hosts>", "7 <... write resumed>) = 5",
        kFlush, kRename, kOpenDirectory, kFlushDirectory},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 5 and 0600 are the file size and the creation mode that the cases are held to, hence "3
    // bytes written to /d/.f.tmp, not 5" for the short write.
    EXPECT_EQ(replacementProblems(callsOf(c.lines), "/d/f", 5, 0600), c.problems);
  }
}

}  // namespace
}  // namespace testing_support
