// sync puts the files it pulls in place together, once every one has
// arrived: a local file that changes after sync looked at it, before its
// replacement is renamed over it, is kept as it is, and the state does not
// claim it. The edit is made for real, by the fake service while it answers
// the next key's download.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include <cstdio>
#include <functional>
#include <string>

#include "api/state.hpp"
#include "file_commands_fixture.hpp"
#include "platform/sha256.hpp"

namespace {

using namespace file_commands;
using namespace std::chrono_literals;

const std::string kOld = "old a\n", kNew = "new a\n", kEdit = "edited meanwhile\n";

class SyncPlacementTest : public FileCommandTest {
 protected:
  // a and b tracked, both last synced with their old content; the account
  // holds new content of both.
  void SetUp() override {
    writeRegistry(registryText("t", {{"a", "~/a"}, {"b", "~/b"}}));
    std::string folder = homeDir() + "/.local/state/vorly";
    ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
    testing_support::writeFile(folder + "/state", "vorly sync state 1\n" + sha256Hex(kOld) + " - a\n" +
                                                      sha256Hex("old b") + " - b\n");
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
      {"edited", false, [](const std::string& path) { testing_support::writeFile(path, kEdit); }, kConflict,
       3, kEdit},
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

// Killed at moments spread over whole runs, from the downloads through the
// renames: each file is old or new and whole, the state never says a file
// holds new content while it holds the old, and a last run ends the job.
TEST_F(SyncPlacementTest, AKillAtAnyMomentLeavesEachFileOldOrNewAndTheStateBehindTheFiles) {
  constexpr int kKeys = 40;
  auto key = [](int i) { return "k" + std::to_string(i); };
  auto oldOf = [](int i) { return "old " + std::to_string(i) + "\n"; };
  auto newOf = [](int i) { return std::string(2048, 'n') + std::to_string(i) + "\n"; };
  const std::string folder = homeDir() + "/d";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  testing_support::Entries entries;
  std::string list = "[";
  for (int i = 0; i < kKeys; ++i) {
    entries.push_back({key(i), "~/d/" + key(i)});
    list += std::string(i ? "," : "") + R"({"key":")" + key(i) + R"(","defaultPath":"~/d/)" + key(i) +
            R"(","sha256":")" + sha256Hex(newOf(i)) + R"("})";
  }
  list += "]";
  writeRegistry(registryText("t", entries));
  const std::string stateFile = homeDir() + "/.local/state/vorly/state";
  auto startOver = [&] {
    std::string state = "vorly sync state 1\n";
    for (int i = 0; i < kKeys; ++i) {
      testing_support::writeFile(folder + "/" + key(i), oldOf(i));
      state += sha256Hex(oldOf(i)) + " - " + key(i) + "\n";
    }
    testing_support::writeFile(stateFile, state);
  };

  TempDir scratch;
  const std::string pidFile = scratch.path() + "/pid";
  testing_support::RunOptions options;
  options.home = homeDir();
  options.serviceUrl = service_.baseUrl();
  options.certificateFile = service_.certificateFile();
  options.launcher = {"/bin/sh", "-c", "echo $$ >\"$0\" && exec \"$@\"", pidFile};
  // How long a whole run takes from its list on, here and now: the kills
  // are spread over that, most of them near its end, where the files are placed.
  std::chrono::steady_clock::time_point listed;
  auto answer = [&](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.target == "/files") return {.body = list};
    return {.body = newOf(std::stoi(request.target.substr(std::string("/files/k").size())))};
  };
  startOver();
  service_.answerWith([&](const RecordedRequest& request) {
    if (request.target == "/files") listed = std::chrono::steady_clock::now();
    return answer(request);
  });
  ASSERT_EQ(run({"sync"}).status, 0);
  auto whole = std::chrono::steady_clock::now() - listed;
  for (int percent : {20, 50, 70, 80, 84, 86, 88, 90, 92, 94, 96, 98, 100, 110}) {
    SCOPED_TRACE(percent);
    startOver();
    std::remove(pidFile.c_str());
    // Opened while the run waits for its list, so that the signal reaches that run or none.
    std::atomic<int> victim{-1};
    service_.answerWith([&](const RecordedRequest& request) {
      if (request.target == "/files")
        victim =
            static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(testing_support::readFile(pidFile)), 0));
      return answer(request);
    });
    std::thread killer([&] {
      for (int waited = 0; victim < 0 && waited < 5000; ++waited) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(whole * percent / 100);
      if (victim >= 0) ::syscall(SYS_pidfd_send_signal, victim.load(), SIGKILL, nullptr, 0);
    });
    RunResult killed = testing_support::runVorly({"sync"}, options);
    killer.join();
    if (victim >= 0) ::close(victim);
    EXPECT_TRUE(killed.status == 128 + SIGKILL || killed.status == 0) << killed.status << killed.err;
    std::optional<api::SyncState> state = api::decodeSyncState(testing_support::readFile(stateFile));
    ASSERT_TRUE(state);
    for (int i = 0; i < kKeys; ++i) {
      std::string content = testing_support::readFile(folder + "/" + key(i));
      EXPECT_TRUE(content == oldOf(i) || content == newOf(i)) << key(i) << ": " << content;
      std::optional<api::SyncRecord> record = api::lastSynced(*state, key(i));
      ASSERT_TRUE(record) << key(i);
      if (record->sha256 == sha256Hex(newOf(i))) {
        EXPECT_EQ(content, newOf(i)) << key(i);
      }
    }
  }
  service_.answerWith(answer);
  RunResult last = run({"sync"});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  for (int i = 0; i < kKeys; ++i) EXPECT_EQ(testing_support::readFile(folder + "/" + key(i)), newOf(i));
  EXPECT_EQ(::system(("ls -A '" + folder + "' | grep -q tmp").c_str()) == 0, false);
}

}  // namespace
