// The file list's entity tag: "304 Not Modified" to an If-None-Match that
// names the list as it is, a new tag after every change of what it shows,
// over HTTPS on a service run in-process (on either store).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// Each test gets its own service and account with two files, so the tags of one test cannot depend
// on another. The members are built in the order they are declared: the folder, the service in it,
// then the caller.
class FileListTagTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can count on both
  // files.
  void SetUp() override {
    token = api.newAccount("al@example.org");
    ASSERT_EQ(add("vimrc", "one").status, 200);
    ASSERT_EQ(add("bashrc", "two").status, 200);
  }
  Answer add(const std::string& key, const std::string& content) {
    return api.add(token, key, "~/." + key, content);
  }
  Answer listIfNoneMatch(const std::string& value) const {
    return api.withToken(token, "GET", "/files", {{"If-None-Match", value}});
  }
  // The list's tag as a plain GET gives it; fails the test when there is none.
  std::string currentTag() const {
    // The checks are EXPECTs because ASSERT can return only from a void function. After a failure
    // the caller gets an empty tag.
    Answer listed = api.list(token);
    EXPECT_EQ(listed.status, 200);
    EXPECT_FALSE(listed.header("ETag").empty());
    return listed.header("ETag");
  }

  TempDir data;
  InProcessService service{testSettings(data.path())};
  Caller api = service.caller();
  std::string token;
};

// A replacement of vimrc by "three" with these headers; its status.
int putVimrc(const Caller& api, const std::string& token, Headers headers) {
  // The headers come by value, so this addition stays out of the caller's list.
  headers.emplace_back("Content-Type", "text/plain");
  return api.withToken(token, "PUT", "/files/vimrc", headers, "three").status;
}

TEST_F(FileListTagTest, EveryChangeOfTheListGivesANewTagAndNothingElseDoes) {
  using Step = std::function<int(const Caller&, const std::string&)>;
  struct Case {
    const char* name;
    Step step;
    int status;
    bool changesList;
  };
  using C = const Caller&;
  using T = const std::string&;
  // The steps run in this order on one account and build on each other: "remove" takes the bashrc
  // that "added again" brings back. "replace" and "same content again" send the same request, and
  // the second must still give a new tag, though the bytes are equal.
  const Case kCases[] = {
      {"add", [](C c, T t) { return c.add(t, "zshrc", "~/.zshrc", "z").status; }, 200, true},
      {"replace", [](C c, T t) { return putVimrc(c, t, {}); }, 200, true},
      {"same content again", [](C c, T t) { return putVimrc(c, t, {}); }, 200, true},
      {"mode", [](C c, T t) { return putVimrc(c, t, {{"File-Mode", "0600"}}); }, 200, true},
      {"default path", [](C c, T t) { return putVimrc(c, t, {{"Default-Path", "~/v"}}); }, 200, true},
      {"remove", [](C c, T t) { return c.remove(t, "bashrc").status; }, 200, true},
      {"added again", [](C c, T t) { return c.add(t, "bashrc", "~/.bashrc", "two").status; }, 200, true},
      {"refused replacement", [](C c, T t) { return putVimrc(c, t, {{"If-Match", "\"0\""}}); }, 412, false},
      {"download", [](C c, T t) { return c.fetch(t, "vimrc").status; }, 200, false},
      {"versions", [](C c, T t) { return c.withToken(t, "GET", "/files/vimrc/versions").status; }, 200,
       false},
      {"another login", [](C c, T) { return c.login("al@example.org", "password1").status; }, 200, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the step before may have changed the list.
    std::string before = currentTag();
    Answer unchanged = listIfNoneMatch(before);
    EXPECT_EQ(unchanged.status, 304);
    EXPECT_EQ(unchanged.body, "");
    EXPECT_EQ(unchanged.header("ETag"), before);
    // Stops the test on a wrong status, because the tag checks and the later steps assume that
    // this step did its work.
    ASSERT_EQ(c.step(api, token), c.status);
    Answer after = listIfNoneMatch(before);
    if (!c.changesList) {
      EXPECT_EQ(after.status, 304);
      continue;
    }
    EXPECT_EQ(after.status, 200);
    // A stale tag must bring the whole list, just as a request without If-None-Match does.
    EXPECT_EQ(after.body, api.list(token).body);
    EXPECT_FALSE(after.header("ETag").empty());
    EXPECT_NE(after.header("ETag"), before);
    EXPECT_EQ(listIfNoneMatch(after.header("ETag")).status, 304);
  }
}

TEST_F(FileListTagTest, IfNoneMatchIsReadAsAListOfTagsOfThisAccountsList) {
  std::string tag = currentTag();
  // This account has no files, and its empty list must have a tag too.
  std::string other = api.newAccount("bo@example.org");
  std::string othersTag = api.list(other).header("ETag");
  ASSERT_FALSE(othersTag.empty());
  EXPECT_NE(othersTag, tag);
  struct Case {
    std::string value;
    int status;
  };
  // A weak tag matches as the strong one does, and one match among several is enough. The
  // shortened tag loses its last character and is quoted again, "abc" becoming "ab", so a mere
  // prefix must not match.
  const Case kCases[] = {
      {tag, 304},
      {"W/" + tag, 304},
      {"\"x\", " + tag, 304},
      {"*", 304},
      {othersTag, 200},
      {"\"x\"", 200},
      {tag.substr(0, tag.size() - 2) + "\"", 200},
      {"", 200},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(listIfNoneMatch(c.value).status, c.status);
  }
  // Another account's tag never names this one's list, nor the reverse.
  EXPECT_EQ(api.withToken(other, "GET", "/files", {{"If-None-Match", tag}}).status, 200);
}

}  // namespace
