// sync puts the files it pulls in place together, once every one has
// arrived: a local file that changes after sync looked at it, before its
// replacement is renamed over it, is kept as it is, and the state does not
// claim it. The edit is made for real, by the fake service while it answers
// the next key's download.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <cstdio>
#include <functional>
#include <string>

#include "file_commands_fixture.hpp"
#include "platform/sha256.hpp"

namespace {

using namespace file_commands;

const std::string kOld = "old a\n", kNew = "new a\n", kEdit = "edited meanwhile\n";

class SyncPlacementTest : public FileCommandTest {
 protected:
  // a and b tracked, both last synced with their old content; the account
  // holds new content of both.
  void SetUp() override {
    writeRegistry(registryText("t", {{"a", "~/a"}, {"b", "~/b"}}));
    std::string folder = homeDir() + "/.local/state/vorly";
    ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
    testing_support::writeFile(folder + "/state",
                               "vorly sync state 1\n" + sha256Hex(kOld) + " - a\n" + sha256Hex("old b") + " - b\n");
    testing_support::writeFile(a(), kOld);
    testing_support::writeFile(homeDir() + "/b", "old b");
  }
  std::string a() const { return homeDir() + "/a"; }

  // The account's new content; `meanwhile` runs while b is downloaded, after a has arrived.
  void serve(std::function<void()> meanwhile) {
    service_.answerWith([this, meanwhile](const RecordedRequest& request) -> ScriptedAnswer {
      if (request.target == "/files") {
        return {.body = R"([{"key":"a","defaultPath":"~/a","sha256":")" + sha256Hex(kNew) +
                        R"("},{"key":"b","defaultPath":"~/b","sha256":")" + sha256Hex("new b") + R"("}])"};
      }
      if (request.target == "/files/a") return {.body = kNew};
      if (meanwhile) meanwhile();
      return {.body = "new b"};
    });
  }
};

TEST_F(SyncPlacementTest, ALocalFileChangedBeforeItsReplacementIsPlacedIsKept) {
  const std::string kConflict =
      "a: conflict: changed here while the account's copy was on its way; see 'vorly diff -k a'; 'vorly push "
      "-k a' keeps yours, 'vorly pull -k a' takes the account's (yours kept as a backup)\nb: pulled\n";
  struct Case {
    std::string name;
    bool missingBefore;  // a removed here before the run: sync brings it back
    std::function<void(const std::string&)> meanwhile;
    std::string out;
    int status;
    std::string after;  // a's content after the run; "" when missing
  };
  const Case cases[] = {
      {"edited", false, [](const std::string& path) { testing_support::writeFile(path, kEdit); },
       kConflict, 3, kEdit},
      {"made where there was none", true,
       [](const std::string& path) { testing_support::writeFile(path, kEdit); }, kConflict, 3, kEdit},
      {"written again with the same content", false,
       [](const std::string& path) { testing_support::writeFile(path, kOld); }, "a: pulled\nb: pulled\n", 0,
       kNew},
      {"removed", false, [](const std::string& path) { std::remove(path.c_str()); }, "a: pulled\nb: pulled\n",
       0, kNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.missingBefore) std::remove(a().c_str());
    serve([&] { c.meanwhile(a()); });
    RunResult result = run({"sync"});
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_TRUE(result.out.starts_with(c.out)) << result.out;
    EXPECT_EQ(testing_support::readFile(a()), c.after);
    EXPECT_EQ(testing_support::readFile(homeDir() + "/b"), "new b");

    // The state speaks of what is on disk: the kept edit conflicts with the
    // account's change, a replaced file is up to date.
    serve(nullptr);
    RunResult again = run({"sync", "-n"});
    std::string expected = c.status == 0 ? "a: up to date\n" : "a: conflict: changed here and in the account";
    EXPECT_TRUE(again.out.starts_with(expected)) << again.out;
    EXPECT_NE(again.out.find("b: up to date\n"), std::string::npos) << again.out;
    // Nothing of the replacements is left beside the files.
    EXPECT_EQ(::system(("ls -A '" + homeDir() + "' | grep -q tmp").c_str()) == 0, false);
  }
}

// sync -a stages what it takes as well: a file made at a default path while
// the account's copy was on its way is kept, and the key tracked as a
// conflict; the key listed again, or another key with that path, is not
// taken a second time.
TEST_F(SyncPlacementTest, TakingNewKeysKeepsAFileMadeAtTheirPathMeanwhile) {
  writeRegistry(registryText("t", {}));
  std::remove(a().c_str());
  service_.answerWith([this](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.target == "/files") {
      return {.body = R"([{"key":"x","defaultPath":"~/x"},{"key":"y","defaultPath":"~/y"},)"
                      R"({"key":"x","defaultPath":"~/x"},{"key":"z","defaultPath":"~/x"}])"};
    }
    if (request.target == "/files/y") testing_support::writeFile(homeDir() + "/x", kEdit);
    return {.body = "account's " + request.target};
  });
  RunResult result = run({"sync", "-a"});
  EXPECT_EQ(result.status, 3) << result.err;
  EXPECT_EQ(result.out,
            "x: conflict: ~/x holds other content, left as it is; see 'vorly diff -k x'; 'vorly push -k x' "
            "keeps yours, 'vorly pull -k x' takes the account's (yours kept as a backup)\n"
            "y: taken at ~/y\n"
            "z: not taken: ~/x is tracked as x; 'vorly pull -k z' asks where to put it\n"
            "Synced: 1 pulled, 0 pushed, 0 up to date, 2 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  EXPECT_EQ(testing_support::readFile(homeDir() + "/x"), kEdit);
  EXPECT_EQ(testing_support::readFile(homeDir() + "/y"), "account's /files/y");
  EXPECT_EQ(registry(), registryText("t", {{"x", "~/x"}, {"y", "~/y"}}));
}

// A run killed while its files wait to be placed leaves each file old and
// whole and the state as it was; the next run removes the new files it left
// and pulls again. A new file that a live run holds, and one beside another
// file, stay.
TEST_F(SyncPlacementTest, ARunKilledBeforeItPlacesItsFilesLeavesThemOldAndTheNextRemovesWhatItLeft) {
  TempDir scratch;
  const std::string pidFile = scratch.path() + "/pid";
  const std::string stateFile = homeDir() + "/.local/state/vorly/state";
  const std::string stateBefore = testing_support::readFile(stateFile);
  serve([&] { ::kill(std::stoi(testing_support::readFile(pidFile)), SIGKILL); });
  testing_support::RunOptions options;
  options.home = homeDir();
  options.serviceUrl = service_.baseUrl();
  options.certificateFile = service_.certificateFile();
  options.launcher = {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", pidFile};
  RunResult killed = testing_support::runVorly({"sync"}, options);
  EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
  EXPECT_EQ(testing_support::readFile(a()), kOld);
  EXPECT_EQ(testing_support::readFile(homeDir() + "/b"), "old b");
  EXPECT_EQ(testing_support::readFile(stateFile), stateBefore);
  auto leftovers = [&](const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(homeDir())) {
      std::string name = entry.path().filename();
      if (name.starts_with(prefix)) names.push_back(name);
    }
    return names;
  };
  ASSERT_EQ(leftovers(".a.tmp-").size(), 1u) << "the kill came before a's new file was written";

  const std::string held = homeDir() + "/.b.tmp-HeLd01", other = homeDir() + "/.c.tmp-abcdef";
  testing_support::writeFile(held, "another run's");
  testing_support::writeFile(other, "beside another file");
  int holder = ::open(held.c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  serve(nullptr);
  RunResult again = run({"sync"});
  ::close(holder);
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("a: pulled\nb: pulled\n")) << again.out;
  EXPECT_EQ(testing_support::readFile(a()), kNew);
  EXPECT_EQ(leftovers(".a.tmp-"), std::vector<std::string>{});
  EXPECT_EQ(leftovers(".b.tmp-"), std::vector<std::string>{".b.tmp-HeLd01"});
  EXPECT_EQ(leftovers(".c.tmp-"), std::vector<std::string>{".c.tmp-abcdef"});
}

}  // namespace
