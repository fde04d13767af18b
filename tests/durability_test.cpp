// The client's writes reach the disk before they replace what was there: the
// built vorly-test run under strace, for the registry file and for pulled
// files, must write a temporary file, flush it, rename it over the old one
// and flush the directory, in that order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tests/file_commands_fixture.hpp"
#include "tests/support/syscall_trace.hpp"

namespace file_commands {
namespace {

using testing_support::readFile;
using testing_support::replacementProblems;
using testing_support::Syscall;

// Adds a traced run to the shared fixture. runTraced starts the client under the strace launcher,
// waits for its result, and only then parses the log into `calls`, which the tests search for the
// order of writes, flushes and renames.
class DurabilityTest : public FileCommandTest {
 protected:
  // Runs vorly-test under strace; the calls it made are in `calls`.
  RunResult runTraced(const std::vector<std::string>& args, const std::string& input) {
    // The log has a temporary folder of its own, so it does not appear among the files below HOME
    // that the tests look at.
    std::string log = traceDir_.path() + "/strace.log";
    testing_support::RunOptions options;
    options.home = homeDir();
    options.input = input;
    options.serviceUrl = service_.baseUrl();
    options.certificateFile = service_.certificateFile();
    options.launcher = testing_support::straceLauncher(log);
    // LeakSanitizer cannot stop the world under a tracer.
    options.environment = {"ASAN_OPTIONS=detect_leaks=0"};
    EXPECT_FALSE(options.launcher.empty()) << "strace is missing: scripts/install-deps installs it";
    RunResult result = testing_support::runVorly(args, options);
    // Replaces what an earlier run left in `calls`, so each case must be judged before the next
    // run.
    calls = testing_support::readSyscallLog(log, homeDir());
    return result;
  }

  // Kept in the order of the log; the tests compare positions in this vector as points in time.
  std::vector<Syscall> calls;

 private:
  TempDir traceDir_;
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::string registryBefore;      // empty: no registry file
  std::string pulledBefore;        // ~/conf/vimrc before the run; empty: none
  std::vector<std::string> files;  // below HOME: each must have been replaced durably
};

// One scripted service answers all cases. They differ in the command and in what lies on disk
// before it, so both creating a file and replacing one are covered.
TEST_F(DurabilityTest, RegistryAndPulledFilesAreFlushedBeforeTheyReplaceTheOldOnes) {
  // The order of the tests matters: any POST gets a token, "/files" exactly gets an empty list,
  // and whatever else is asked gets the file's content, 100000 + 3 bytes long.
  service_.answerWith([](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.method == "POST") return {200, "", {}, "token-1"};
    if (request.target == "/files") return {200, "", {}, "[]"};
    return {200, "", {{"Default-Path", "~/conf/vimrc"}}, std::string(100000, 'v') + "end"};
  });
  const std::string known = registryText("tok", {{"vimrc", "~/conf/vimrc"}});
  const Case cases[] = {
      {"login creates the registry", {"login"}, "al@example.org\n", "", "", {".vorly.json"}},
      {"login replaces the registry", {"login"}, "al@example.org\n", known, "", {".vorly.json"}},
      {"update stores the registry", {"update"}, "", known, "", {".vorly.json"}},
      {"pull of a new key",
       {"pull", "-k", "vimrc"},
       "\n",
       registryText("tok", {}),
       "",
       {"conf/vimrc", ".vorly.json"}},
      {"pull over an existing file",
       {"pull", "-k", "vimrc"},
       "",
       known,
       "old",
       {"conf/vimrc", ".vorly.json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Files left by the case before are removed first. The result is ignored because there may be
    // nothing to remove.
    std::remove(registryPath().c_str());
    if (!c.registryBefore.empty()) writeRegistry(c.registryBefore);
    std::remove((homeDir() + "/conf/vimrc").c_str());
    // The folder may remain from an earlier case, as only the file was removed. mkdir then fails
    // harmlessly, and its result is not looked at.
    if (!c.pulledBefore.empty()) {
      ::mkdir((homeDir() + "/conf").c_str(), 0777);
      testing_support::writeFile(homeDir() + "/conf/vimrc", c.pulledBefore);
    }
    RunResult result = runTraced(c.args, c.input);
    // An ASSERT ends the whole test, not just this case, so the cases after a failed run are not
    // tried.
    ASSERT_EQ(result.status, 0) << result.err;
    ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
    for (const std::string& file : c.files) {
      SCOPED_TRACE(file);
      std::string path = homeDir() + "/" + file;
      // The expected size is that of the file as it now stands, so this judges how the file was
      // written and not whether its content is right.
      std::vector<std::string> problems = replacementProblems(calls, path, readFile(path).size());
      EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
    }
  }
}

// sync writes many files: each is replaced as above, but every new file is
// flushed before the first rename (the disk commits them together), and each
// folder is flushed once, after the last file renamed into it, and before
// the state file records the files and the summary says that they are synced.
TEST_F(DurabilityTest, SyncFlushesEveryFileBeforeAnyRenameAndEachFolderOnceBeforeTheState) {
  const std::vector<std::string> kKeys = {"a", "b", "c", "d"};
  // Keys a and b go straight into HOME, c and d into sub: "b" gives "b" and "c" gives "sub/c".
  // With two files in each folder, one flush per folder can be told from one per file.
  auto pathOf = [](const std::string& key) { return key < "c" ? key : "sub/" + key; };
  auto contentOf = [](const std::string& key) { return "content of " + key; };
  std::string list = "[";
  Entries entries;
  for (const std::string& key : kKeys) {
    entries.push_back({key, "~/" + pathOf(key)});
    // The list starts as "[" with size 1, so a larger size means that an entry is already there
    // and needs a comma after it.
    if (list.size() > 1) list += ",";
    // The digest is taken from the same contentOf that serves the download, so the list and the
    // bytes sent agree.
    list += R"({"key":")" + key + R"(","defaultPath":"~/)" + pathOf(key) + R"(","sha256":")" +
            sha256Hex(contentOf(key)) + R"("})";
  }
  list += "]";
  writeRegistry(registryText("tok", entries));
  // Captures by reference, so `list` and contentOf must outlive the run. For "/files/c" the first
  // 7 characters are cut off, leaving "c" and the body "content of c".
  service_.answerWith([&](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.target == "/files") return {.body = list};
    return {.body = contentOf(request.target.substr(std::string("/files/").size()))};
  });
  RunResult result = runTraced({"sync"}, "");
  ASSERT_EQ(result.status, 0) << result.err;
  ASSERT_FALSE(calls.empty()) << "strace recorded nothing";
  for (const std::string& key : kKeys) {
    SCOPED_TRACE(key);
    std::string path = homeDir() + "/" + pathOf(key);
    std::vector<std::string> problems = replacementProblems(calls, path, contentOf(key).size());
    EXPECT_TRUE(problems.empty()) << testing::PrintToString(problems);
  }
  // The prefix takes in rename, renameat and renameat2. Failed attempts do not count.
  auto isRename = [](const Syscall& call) { return call.name.starts_with("rename") && call.result == 0; };
  // Gives the position of the last matching call, or nothing if none matched. The last one is
  // wanted because a step may occur several times in a run.
  auto lastIndex = [&](auto matches) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (matches(calls[i])) last = i;
    }
    return last;
  };
  std::string state = homeDir() + "/.local/state/vorly/state";
  // strings[1] is the name renamed to, so this is the moment at which the new state file takes its
  // place.
  std::optional<std::size_t> stateWritten = lastIndex([&](const Syscall& call) {
    return isRename(call) && call.strings.size() == 2 && call.strings[1] == state;
  });
  // The last write to a pipe stands for the summary.
  std::optional<std::size_t> summary = lastIndex([](const Syscall& call) {
    return call.name == "write" && !call.fdPaths.empty() && call.fdPaths[0].starts_with("pipe:");
  });
  ASSERT_TRUE(stateWritten && summary);
  std::optional<std::size_t> firstRename, lastFlush;
  for (const std::string& key : kKeys) {
    std::string path = homeDir() + "/" + pathOf(key);
    std::optional<std::size_t> renamed = lastIndex([&](const Syscall& call) {
      return isRename(call) && call.strings.size() == 2 && call.strings[1] == path;
    });
    ASSERT_TRUE(renamed);
    // The old name in the rename tells which temporary file held this key's content; the flush is
    // then looked for on exactly that path.
    const std::string temporary = calls[*renamed].strings[0];
    std::optional<std::size_t> flushed = lastIndex([&](const Syscall& call) {
      return (call.name == "fsync" || call.name == "fdatasync") && call.result == 0 &&
             call.fdPaths == std::vector<std::string>{temporary};
    });
    ASSERT_TRUE(flushed) << temporary;
    // With renames at 40 and 41 and flushes at 30 and 33, firstRename stays 40 and lastFlush
    // becomes 33. value_or seeds both from the first key.
    firstRename = std::min(firstRename.value_or(*renamed), *renamed);
    lastFlush = std::max(lastFlush.value_or(*flushed), *flushed);
  }
  // If the latest flush comes before the earliest rename, every flush comes before every rename,
  // so one comparison covers all keys.
  EXPECT_LT(*lastFlush, *firstRename);
  for (const std::string& folder : {homeDir(), homeDir() + "/sub"}) {
    SCOPED_TRACE(folder);
    std::vector<std::size_t> flushes;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].name == "fsync" && calls[i].fdPaths == std::vector<std::string>{folder})
        flushes.push_back(i);
    }
    ASSERT_EQ(flushes.size(), 1u);
    // Counts only files directly in the folder: the search for a further '/' starts just after the
    // folder's own. For HOME, "a" counts but "sub/c" and the state file do not; otherwise the
    // later rename of the state would break the check below.
    std::optional<std::size_t> lastRename = lastIndex([&](const Syscall& call) {
      return isRename(call) && call.strings.size() == 2 && call.strings[1].rfind(folder + "/", 0) == 0 &&
             call.strings[1].find('/', folder.size() + 1) == std::string::npos;
    });
    ASSERT_TRUE(lastRename);
    EXPECT_GT(flushes[0], *lastRename);
    EXPECT_LT(flushes[0], *stateWritten);
    EXPECT_LT(flushes[0], *summary);
  }
}

}  // namespace
}  // namespace file_commands
