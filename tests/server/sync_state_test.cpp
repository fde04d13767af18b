// What add, push and pull keep of the last sync, and what it saves: a local
// edit that pull would replace is backed up first, and a private file keeps
// its permission bits on the other machine. Their outputs stay as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/server/two_machines.hpp"
#include "tests/support/syscall_trace.hpp"

namespace {

using namespace server_testing;

class SyncStateTest : public TwoMachinesTest {};

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kMeasuresMemory = false;  // the sanitizers' shadow memory swamps the figure
#else
constexpr bool kMeasuresMemory = true;
#endif

// Content of `size` bytes that differs from `seed` to seed.
std::string largeContent(std::size_t size, char seed) {
  std::string content(size, seed);
  for (std::size_t i = 0; i < size; i += 4096) content[i] = static_cast<char>(i / 4096 + seed);
  return content;
}

// A pull over a large local file decides whether to keep it, and keeps it,
// without reading it whole: the run stays far below the file's size.
TEST_F(SyncStateTest, PullOverALargeFileHashesAndKeepsItAsAStream) {
  constexpr std::size_t kSize = 32 << 20;
  constexpr long kBound = 20l << 20;
  writeFile(a.path() + "/big", largeContent(kSize, 'a'));
  expectRun(a, {"add", "-k", "big", "-f", "big"}, "Added big (big)\n");
  expectRun(b, {"pull", "-k", "big"},
            "big is a new key.\nEnter a path for this file on this machine (~/big): Pulled big.\n", "\n");
  auto pullMeasured = [&](const TempDir& home) {
    TempDir measurement;
    testing_support::RunOptions options{.home = home.path(),
                                        .serviceUrl = "https://localhost:" + std::to_string(api.port()),
                                        .certificateFile = service.certificate(),
                                        .peakMemoryFile = measurement.path() + "/peak"};
    RunResult run = testing_support::runVorly({"pull", "-k", "big"}, options);
    EXPECT_EQ(run.out, "Pulled big.\n") << run.err;
    long peak = testing_support::peakMemoryOf(options.peakMemoryFile);
    EXPECT_GT(peak, 0);
    if (kMeasuresMemory) {
      EXPECT_LT(peak, kBound);
    }
  };

  // The local file is what was last synced: replaced without a backup.
  writeFile(a.path() + "/big", largeContent(kSize, 'b'));
  expectRun(a, {"push", "-k", "big"}, "Pushed big.\n");
  pullMeasured(b);
  EXPECT_TRUE(readFile(b.path() + "/big") == largeContent(kSize, 'b'));
  EXPECT_TRUE(backups(b, "big").empty());

  // A local edit: kept first, whole.
  writeFile(b.path() + "/big", largeContent(kSize, 'e'));
  writeFile(a.path() + "/big", largeContent(kSize, 'c'));
  expectRun(a, {"push", "-k", "big"}, "Pushed big.\n");
  pullMeasured(b);
  EXPECT_TRUE(readFile(b.path() + "/big") == largeContent(kSize, 'c'));
  std::vector<std::string> kept = backups(b, "big");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0] == largeContent(kSize, 'e'));
}

// A local file whose size, times and inode are those recorded at the last
// sync is not read again to learn that it is unchanged, as git's index does.
TEST_F(SyncStateTest, AnUnchangedStampSparesReadingTheFile) {
  share("f", "content\n");
  // The sync records the stamp once the file's times are past the clock's tick.
  ::usleep(20000);
  expectRun(b, {"sync"},
            "f: up to date\n"
            "Synced: 0 pulled, 0 pushed, 1 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  auto opensOfTheFile = [&](const std::string& path) {
    TempDir trace;
    std::string log = trace.path() + "/log";
    testing_support::RunOptions options{.home = b.path(),
                                        .serviceUrl = "https://localhost:" + std::to_string(api.port()),
                                        .certificateFile = service.certificate(),
                                        .environment = {"ASAN_OPTIONS=detect_leaks=0"},
                                        .launcher = testing_support::straceLauncher(log)};
    EXPECT_FALSE(options.launcher.empty()) << "strace is missing: scripts/install-deps installs it";
    RunResult run = testing_support::runVorly({"status"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    int opens = 0;
    for (const testing_support::Syscall& call : testing_support::readSyscallLog(log, b.path())) {
      if (call.name.rfind("open", 0) == 0 && !call.strings.empty() && call.strings[0] == path) ++opens;
    }
    return opens;
  };
  EXPECT_EQ(opensOfTheFile(b.path() + "/f"), 0);
  // Touched, the stamp is another: the file is read.
  writeFile(b.path() + "/f", "content\n");
  EXPECT_EQ(opensOfTheFile(b.path() + "/f"), 1);
}

// The backups can be listed and one brought back.
TEST_F(SyncStateTest, BackupsAreListedNewestFirstAndOneIsRestored) {
  share("f", "one\n");
  expectRun(b, {"backups", "-k", "f"}, "No backups of f are kept on this machine.\n");
  for (const char* edit : {"first edit\n", "second edit\n"}) {
    writeFile(b.path() + "/f", edit);
    expectRun(b, {"pull", "-k", "f"}, "Pulled f.\n");
  }
  RunResult run = vorly(b, {"backups", "-k", "f"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(run.out.substr(start, end - start));
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[0], "Backups of f, newest first:");
  const std::regex row("([12])   [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{9}Z  "
                       "([0-9]+ bytes) +(/.*)");
  std::smatch found;
  ASSERT_TRUE(std::regex_match(lines[1], found, row)) << lines[1];
  EXPECT_EQ(found[2], "12 bytes");
  EXPECT_EQ(readFile(found[3]), "second edit\n");
  ASSERT_TRUE(std::regex_match(lines[2], found, row)) << lines[2];
  EXPECT_EQ(readFile(found[3]), "first edit\n");
  EXPECT_EQ(lines[3], "'vorly restore -k f -b N' writes backup N back to the local file.");

  // The file now holds the last synced content: restored over it, nothing more is kept.
  run = vorly(b, {"restore", "-k", "f", "-b", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.rfind("Restored backup 2 of f (", 0), 0u) << run.out;
  EXPECT_EQ(readFile(b.path() + "/f"), "first edit\n");
  EXPECT_EQ(backups(b, "f").size(), 2u);
  // Over an edit, that edit is kept first.
  run = vorly(b, {"restore", "-k", "f", "-b", "1"});
  EXPECT_EQ(readFile(b.path() + "/f"), "second edit\n");
  EXPECT_NE(run.out.find("The content it replaced is kept in "), std::string::npos) << run.out;
  EXPECT_EQ(backups(b, "f").size(), 3u);

  run = vorly(b, {"restore", "-k", "f", "-b", "9"});
  EXPECT_EQ(run.err, "Restore failed: No backup 9 of f; 'vorly backups -k f' lists them.\n");
  EXPECT_EQ(run.status, 1);
  run = vorly(b, {"restore", "-k", "f", "-b", "x"});
  EXPECT_EQ(run.err, "Not a backup number: \"x\"; 'vorly backups -k f' lists them, numbered from 1.\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(SyncStateTest, PullKeepsALocalEditSilentlyBeforeReplacingIt) {
  writeFile(a.path() + "/.vimrc", "one\n");
  expectRun(a, {"add", "-k", "vimrc", "-f", ".vimrc"}, "Added vimrc (.vimrc)\n");
  expectRun(b, {"pull", "-k", "vimrc"},
            "vimrc is a new key.\nEnter a path for this file on this machine "
            "(~/.vimrc): Pulled vimrc.\n",
            "\n");

  // Pulling what was last synced, over an unchanged file, keeps nothing.
  expectRun(a, {"pull", "-k", "vimrc"}, "Pulled vimrc.\n");
  EXPECT_TRUE(backups(a, "vimrc").empty());

  writeFile(b.path() + "/.vimrc", "two\n");
  expectRun(b, {"push", "-k", "vimrc"}, "Pushed vimrc.\n");
  writeFile(a.path() + "/.vimrc", "one, edited on a\n");
  std::string registryBefore = registry(a);
  expectRun(a, {"pull", "-k", "vimrc"}, "Pulled vimrc.\n");
  EXPECT_EQ(readFile(a.path() + "/.vimrc"), "two\n");
  EXPECT_EQ(backups(a, "vimrc"), std::vector<std::string>{"one, edited on a\n"});
  EXPECT_EQ(modeOf(backupFolder(a, "vimrc")), 0700u);
  EXPECT_EQ(modeOf(a.path() + "/.local/state/vorly"), 0700u);
  EXPECT_EQ(registry(a), registryBefore);

  // Pulled again, the file is what was last received: nothing more is kept.
  expectRun(a, {"pull", "-k", "vimrc"}, "Pulled vimrc.\n");
  EXPECT_EQ(backups(a, "vimrc").size(), 1u);
}

TEST_F(SyncStateTest, BackupsKeepTheLastTenPerKey) {
  writeFile(a.path() + "/k", "base");
  expectRun(a, {"add", "-k", "a/k", "-f", "k"}, "Added a/k (k)\n");
  for (int edit = 1; edit <= 12; ++edit) {
    SCOPED_TRACE(edit);
    writeFile(a.path() + "/k", "edit " + std::to_string(edit));
    expectRun(a, {"pull", "-k", "a/k"}, "Pulled a/k.\n");
    EXPECT_EQ(readFile(a.path() + "/k"), "base");
  }
  std::vector<std::string> kept = backups(a, "a%2Fk");
  ASSERT_EQ(kept.size(), 10u);
  EXPECT_EQ(kept.front(), "edit 3");
  EXPECT_EQ(kept.back(), "edit 12");
}

TEST_F(SyncStateTest, PrivateFileArrivesPrivateAndExistingFilesKeepTheirBits) {
  struct Case {
    std::string key;
    mode_t mode;           // on machine a
    bool existsOnB;        // with mode 0640
    unsigned expectedOnB;  // after the pull
  };
  const Case cases[] = {
      {"netrc", 0600, false, 0600},
      {"script", 0755, false, 0755},
      {"group", 0664, false, 0644},  // the file-creation mask 022 applies
      {"kept", 0600, true, 0640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string pathA = a.path() + "/" + c.key;
    writeFile(pathA, "content of " + c.key);
    ASSERT_EQ(::chmod(pathA.c_str(), c.mode), 0);
    expectRun(a, {"add", "-k", c.key, "-f", c.key}, "Added " + c.key + " (" + c.key + ")\n");
    std::string pathB = b.path() + "/" + c.key;
    if (c.existsOnB) {
      writeFile(pathB, "old");
      ASSERT_EQ(::chmod(pathB.c_str(), 0640), 0);
    }
    expectRun(b, {"pull", "-k", c.key},
              c.key + " is a new key.\nEnter a path for this file on this machine (~/" + c.key +
                  "): Pulled " + c.key + ".\n",
              "\n");
    EXPECT_EQ(readFile(pathB), "content of " + c.key);
    EXPECT_EQ(modeOf(pathB), c.expectedOnB);
  }
}

TEST_F(SyncStateTest, StateThatCannotBeWrittenChangesNoOutput) {
  // XDG_STATE_HOME names a plain file: no state folder can be made in it.
  writeFile(a.path() + "/not-a-folder", "");
  const std::vector<std::string> environment = {"XDG_STATE_HOME=" + a.path() + "/not-a-folder"};
  writeFile(a.path() + "/f", "one");
  RunResult run = vorly(a, {"add", "-k", "f", "-f", "f"}, "", environment);
  EXPECT_EQ(run.out, "Added f (f)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  run = vorly(a, {"push", "-k", "f"}, "", environment);
  EXPECT_EQ(run.out, "Pushed f.\n");
  EXPECT_EQ(run.status, 0);
  // With no record of the last sync, a local edit is kept, in the folder
  // XDG_STATE_HOME names when it is one.
  TempDir state;
  writeFile(a.path() + "/f", "edited");
  run = vorly(a, {"pull", "-k", "f"}, "", {"XDG_STATE_HOME=" + state.path()});
  EXPECT_EQ(run.out, "Pulled f.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readFile(a.path() + "/f"), "one");
  EXPECT_EQ(readFile(state.path() + "/vorly/state").rfind("vorly sync state 2\n", 0), 0u);
  EXPECT_FALSE(testing_support::fileExists(a.path() + "/.local"));

  // An edit that cannot be kept is not replaced: pull refuses instead.
  writeFile(a.path() + "/f", "edited again");
  run = vorly(a, {"pull", "-k", "f"}, "", environment);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Pull failed: Unable to keep a backup of " + a.path() + "/f before replacing it (stat " +
                         a.path() + "/not-a-folder: not a directory).\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(a.path() + "/f"), "edited again");
}

}  // namespace
