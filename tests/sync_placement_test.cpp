// sync puts the files it pulls in place together, once every one has
// arrived: a local file that changes after sync looked at it, before its
// replacement is renamed over it, is kept as it is, and the state does not
// claim it. The edit is made for real, by the fake service while it answers
// the next key's download.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
