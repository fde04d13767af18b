// What add, push, status, sync, history and restore send, and how they take
// answers that the real service cannot be made to give on cue (a change made
// elsewhere between sync's list and its push).
#include <gtest/gtest.h>

#include "api/state.hpp"
#include "file_commands_fixture.hpp"
#include "platform/sha256.hpp"
#include "tests/support/strings.hpp"

namespace {

using namespace file_commands;

// The fake service sends this as the body of its 412, and the same constant builds the line
// expected from sync, so the test holds that the service's own words reach the user unchanged.
const std::string kStale = "This file was changed elsewhere since you last synced it.";

// Adds to the shared fixture a way to plant a last sync that never ran. The tests then script the
// service's answers, run the real commands, and read back the requests in the order they came,
// along with what the run left on disk.
class SyncRequestsTest : public FileCommandTest {
 protected:
  // Each line is a digest, a mode in octal or "-", and a key, and must end with its own "\n"; only
  // the heading is added here. Call it before the run that is to find the state.
  void writeState(const std::string& lines) {
    std::string folder = homeDir() + "/.local/state/vorly";
    ASSERT_EQ(::system(("mkdir -p '" + folder + "'").c_str()), 0);
    testing_support::writeFile(folder + "/state", "vorly sync state 1\n" + lines);
  }
};

// Runs add and then push against one file and puts both requests through the same checks, so
// neither command can drift from the other in the headers it sends.
TEST_F(SyncRequestsTest, AddAndPushSendThePermissionBitsAndNothingElseNew) {
  testing_support::writeFile(homeDir() + "/netrc", "machine x");
  // Set by chmod, so the umask has no say in it. 0640 is neither 0600 nor 0644: a fixed default
  // sent in place of the file's own bits would fail the File-Mode check.
  ASSERT_EQ(::chmod((homeDir() + "/netrc").c_str(), 0640), 0);
  ASSERT_EQ(run({"add", "-k", "netrc", "-f", "netrc"}).status, 0);
  ASSERT_EQ(run({"push", "-k", "netrc"}).status, 0);
  std::vector<RecordedRequest> sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& request : sent) {
    SCOPED_TRACE(request.method);
    EXPECT_EQ(request.header("File-Mode"), "0640");
    // A plain push sets no condition, unlike the push that sync makes, which names the content it
    // expects to replace.
    EXPECT_EQ(request.headerCount("If-Match"), 0);
  }
  // The content sent is now the last synced, from no file the service named,
  // with the local file's stamp.
  std::optional<api::SyncState> state =
      api::decodeSyncState(testing_support::readFile(homeDir() + "/.local/state/vorly/state"));
  // Must be an ASSERT, as the optional is dereferenced on the way to the record; the same goes for
  // the record below.
  ASSERT_TRUE(state);
  std::optional<api::SyncRecord> record = api::lastSynced(*state, "netrc");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->sha256, sha256Hex("machine x"));
  EXPECT_EQ(record->mode, 0640u);
  EXPECT_EQ(record->generation, std::nullopt);
  EXPECT_TRUE(api::stampMatches(*record, homeDir() + "/netrc"));
}

// Both local files equal the account's copies, and only a's digest is in the list. So a is settled
// from the list alone, while b has to be downloaded to be compared.
TEST_F(SyncRequestsTest, StatusAsksOnceWhenTheListGivesDigestsAndFetchesWhenItDoesNot) {
  writeRegistry(registryText("t", {{"a", "~/a"}, {"b", "~/b"}}));
  testing_support::writeFile(homeDir() + "/a", "A");
  testing_support::writeFile(homeDir() + "/b", "B");
  service_.answerWith([](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.target == "/files") {
      return {.body = "[{\"key\":\"a\",\"defaultPath\":\"~/a\",\"sha256\":\"" + sha256Hex("A") +
                      "\"},{\"key\":\"b\",\"defaultPath\":\"~/b\"}]"};
    }
    return {.body = "B"};
  });
  RunResult result = run({"status"});
  EXPECT_EQ(result.status, 0) << result.err;
  std::vector<RecordedRequest> sent = requests();
  // One request for the list and one for b. A needless download of a would make it three.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/files");
  EXPECT_EQ(sent[1].target, "/files/b");  // the one whose digest the list lacks
  EXPECT_NE(result.out.find("up to date"), std::string::npos);
}

// The file list and the version list are read as the other lists are: what
// is ignored may be nested at any depth or hold numbers beyond any double.
TEST_F(SyncRequestsTest, StatusAndHistorySkipIgnoredMembersOfAnyDepthAndMagnitude) {
  // 200,000 brackets, balanced, so the JSON is valid. A reader that called itself once for each
  // level would go 100,000 calls deep and could run out of stack.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  writeRegistry(registryText("t", {{"a", "~/a"}}));
  testing_support::writeFile(homeDir() + "/a", "A");
  service_.answerWith([&](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.target == "/files") {
      // The largest double is about 1.8e308, so 1e999 does not fit one. Both odd members stand
      // before the digest: the reader has to get past them correctly to find it, and without the
      // digest status would have to fetch a.
      return {.body = "[{\"key\":\"a\",\"size\":1e999,\"deep\":" + deep + ",\"sha256\":\"" + sha256Hex("A") +
                      "\"}]"};
    }
    // The odd numbers and the nesting are in the first entry, with an ordinary entry after it. The
    // first entry must still be listed, which is what the search for its digest below shows.
    return {.body = "[{\"version\":1e999,\"deep\":" + deep + ",\"sha256\":\"" + sha256Hex("A") +
                    "\",\"size\":-1e400},{\"version\":2,\"size\":1,\"sha256\":\"x\"}]"};
  });
  RunResult status = run({"status"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find("up to date"), std::string::npos) << status.out;
  RunResult history = run({"history", "-k", "a"});
  EXPECT_EQ(history.status, 0) << history.err;
  // Looks for the first 12 of the digest's 64 hex digits, so the check holds whether the digest is
  // printed short or whole.
  EXPECT_NE(history.out.find(sha256Hex("A").substr(0, 12)), std::string::npos) << history.out;
  EXPECT_EQ(history.err, "");
}

// The state and the account's list both give "base" while the local file holds "edited", so the
// key has changed only here and sync chooses to push it. The 412 then plays a change made
// elsewhere after the list was read.
TEST_F(SyncRequestsTest, SyncPushesOnConditionAndReportsARefusal) {
  writeRegistry(registryText("t", {{"k", "~/k"}}));
  writeState(sha256Hex("base") + " 0600 k\n");
  testing_support::writeFile(homeDir() + "/k", "edited");
  service_.answerWith([](const RecordedRequest& request) -> ScriptedAnswer {
    if (request.method == "GET") {
      return {.body = "[{\"key\":\"k\",\"defaultPath\":\"~/k\",\"sha256\":\"" + sha256Hex("base") + "\"}]"};
    }
    return {.status = 412, .reason = "Precondition Failed", .body = kStale};
  });
  RunResult result = run({"sync"});
  // The refusal counts as a failure, not as a conflict: "1 failed, 0 conflicts", and status 1
  // rather than the 3 that conflicts give. It is part of the report on standard output, so
  // standard error stays empty.
  EXPECT_EQ(
      result.out,
      "k: not pushed: 412 Precondition Failed. " + kStale +
          "\nSynced: 0 pulled, 0 pushed, 0 up to date, 0 conflicts, 1 failed, 0 gone from account, 0 not "
          "tracked here.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
  std::vector<RecordedRequest> sent = requests();
  // The list and one PUT: a refused push is neither tried again nor followed by a download.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].method, "PUT");
  // The condition is the digest of the last synced content, in the double quotes that an entity
  // tag needs. It holds only while the account still has "base", so a newer copy cannot be
  // overwritten.
  EXPECT_EQ(sent[1].header("If-Match"), testing_support::quoted(sha256Hex("base")));
  EXPECT_EQ(sent[1].body, "edited");
  // Refused, the push is not taken for the last sync.
  EXPECT_EQ(testing_support::readFile(homeDir() + "/.local/state/vorly/state"),
            "vorly sync state 1\n" + sha256Hex("base") + " 0600 k\n");
  EXPECT_EQ(testing_support::readFile(homeDir() + "/k"), "edited");
}

// Against a service that keeps connections alive, as the real one does.
TEST_F(SyncRequestsTest, SyncStatusAndHistoryEachSendAllTheirRequestsOverOneConnection) {
  service_.keepConnectionsOpen();
  // The third key has no local file, nor is its folder made here; sync has to create ~/sub to
  // bring it in, as the last check shows.
  writeRegistry(registryText("t", {{"a", "~/a"}, {"b", "~/b"}, {"d", "~/sub/d"}}));
  testing_support::writeFile(homeDir() + "/a", "A");
  testing_support::writeFile(homeDir() + "/b", "B");
  service_.answerWith([](const RecordedRequest& request) -> ScriptedAnswer {
    // No digests: status and sync fetch each key to compare it.
    if (request.target == "/files") {
      return {.body = R"([{"key":"a","defaultPath":"~/a"},{"key":"b","defaultPath":"~/b"},)"
                      R"({"key":"d","defaultPath":"~/sub/d"}])"};
    }
    // Has to come before the contents: "/files/a/versions" equals neither target compared below,
    // so history would get "D" where it expects a JSON list.
    if (request.target.ends_with("/versions")) return {.body = "[]"};
    return {.body = request.target == "/files/a" ? "A" : request.target == "/files/b" ? "B" : "D"};
  });
  const std::vector<std::string> kRuns[] = {{"status"}, {"sync"}, {"history", "-k", "a"}};
  // Requests pile up over the runs, so this marks where the present run's begin.
  std::size_t before = 0;
  int lastConnection = 0;
  for (const std::vector<std::string>& args : kRuns) {
    SCOPED_TRACE(args[0]);
    RunResult result = run(args);
    EXPECT_EQ(result.err, "");
    std::vector<RecordedRequest> sent = requests();
    ASSERT_GT(sent.size(), before);
    if (args[0] != "history") {
      // The list and at least two downloads. With fewer requests, sharing one connection would
      // prove little; history is let off, as it may need only one.
      EXPECT_GT(sent.size() - before, 2u);
    }
    int connection = sent[before].connection;
    // A later run must show a higher connection number than the one before, so the loop below
    // compares requests of this run's own connection.
    EXPECT_GT(connection, lastConnection);
    for (std::size_t i = before; i < sent.size(); ++i) EXPECT_EQ(sent[i].connection, connection) << sent[i].target;
    before = sent.size();
    lastConnection = connection;
  }
  EXPECT_EQ(testing_support::readFile(homeDir() + "/sub/d"), "D");
}

// Status and sync keep the list with the tag the service named it by, ask
// with that tag and reuse the list on "304 Not Modified"; ls sends what it
// always did, and a service that names no list is asked as it always was.
TEST_F(SyncRequestsTest, StatusAndSyncAskWhetherTheListChangedAndReuseIt) {
  struct Case {
    const char* name;
    bool tagged;  // whether the service names its list
  };
  const Case kCases[] = {{"tagged", true}, {"untagged", false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string folder = homeDir() + "/.local/state/vorly";
    // Clears the list and state kept by the case before. Otherwise the untagged case would start
    // with the tagged one's list, and the file-list check at the end would find it.
    ASSERT_EQ(::system(("rm -rf '" + folder + "'").c_str()), 0);
    writeRegistry(registryText("t", {{"a", "~/a"}}));
    testing_support::writeFile(homeDir() + "/a", "A");
    const std::string list =
        "[{\"key\":\"a\",\"defaultPath\":\"~/a\",\"sha256\":\"" + sha256Hex("A") + "\"}]";
    bool tagged = c.tagged;
    // The handler refers to `list`, which lasts only for this pass; the next pass sets its own
    // handler before its first run.
    service_.answerWith([&, tagged](const RecordedRequest& request) -> ScriptedAnswer {
      if (!tagged) return {.body = list};
      // The 304 carries no body, so a run that gets it can report on the key only from the list it
      // kept.
      if (request.header("If-None-Match") == "\"t1\"") {
        return {.status = 304, .headers = {{"ETag", "\"t1\""}}};
      }
      return {.headers = {{"ETag", "\"t1\""}}, .body = list};
    });
    std::size_t before = requests().size();
    RunResult first = run({"status"});
    EXPECT_EQ(first.status, 0) << first.err;
    const std::vector<std::vector<std::string>> kAgain = {{"status"}, {"sync"}, {"status"}};
    for (const std::vector<std::string>& args : kAgain) {
      RunResult again = run(args);
      EXPECT_EQ(again.status, 0) << again.err;
      if (args[0] == "status") {
        // The first run read the list from the service and this one from its own copy; the user
        // must see no difference.
        EXPECT_EQ(again.out, first.out);
      }
    }
    ASSERT_EQ(run({"ls"}).status, 0);
    std::vector<RecordedRequest> sent = requests();
    ASSERT_EQ(sent.size() - before, 5u);
    for (std::size_t i = before; i < sent.size(); ++i) {
      SCOPED_TRACE(i - before);
      EXPECT_EQ(sent[i].target, "/files");
      // Five requests: status, status, sync, status, ls. The first has no kept list to name, and
      // ls, the last, does not ask even though one is kept by then. In the tagged case that leaves
      // 1, 2 and 3 with the tag, in the untagged case none.
      bool asks = tagged && i != before && i != sent.size() - 1;
      EXPECT_EQ(sent[i].header("If-None-Match"), asks ? std::optional<std::string>("\"t1\"") : std::nullopt);
    }
    struct stat kept {};
    bool exists = ::stat((folder + "/file-list").c_str(), &kept) == 0;
    EXPECT_EQ(exists, tagged);
    if (exists) {
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode
      // must be exactly read and write for the owner.
      EXPECT_EQ(kept.st_mode & 07777, 0600u);
    }
  }
}

// Every row must end before the command reaches the service or writes a registry. The two checks
// after the loop cover all the rows together.
TEST_F(SyncRequestsTest, NewCommandsRefuseWhatTheyCannotWorkWith) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // The statuses follow a pattern: 1 when the command itself refuses its values, 2 when the flags
  // cannot be parsed, 0 when help was asked for. "-k=" gives an empty key and is answered like no
  // key at all. Texts are compared whole, so a change to a usage text has to be made here too.
  const Case cases[] = {
      {{"diff"}, "Please specify a key.\n", 1},
      {{"diff", "-k="}, "Please specify a key.\n", 1},
      {{"history"}, "Please specify a key.\n", 1},
      {{"restore", "-k", "k"}, "Please specify a key and a version number.\n", 1},
      {{"restore", "-v", "1"}, "Please specify a key and a version number.\n", 1},
      {{"restore", "-k", "k", "-v", "0"},
       "Not a version number: \"0\"; 'vorly history -k k' lists the versions, numbered from 1.\n", 1},
      {{"restore", "-k", "k", "-v", "x1"},
       "Not a version number: \"x1\"; 'vorly history -k k' lists the versions, numbered from 1.\n", 1},
      {{"sync", "-n=maybe"},
       "invalid boolean value \"maybe\" for -n: parse error\nUsage: vorly sync [-a] [-n]\n"
       "\tPulls the keys changed only in the account, pushes those changed only\n"
       "\there, and leaves alone those changed on both sides (conflicts).\n"
       "\tEnds with status 3 when conflicts are left and nothing failed.\n"
       "  -a\tAlso take the account's keys not tracked here, at their default paths\n"
       "  -n\tShow what would be done and change nothing\n",
       2},
      {{"status", "-k", "x"},
       "flag provided but not defined: -k\nUsage: vorly status [--exit-code] [--json]\n"
       "\tShows each tracked key's state and local path, then the account's keys\n"
       "\tthat this machine does not track. The states:\n"
       "\t  up to date              the local file is the account's copy\n"
       "\t  changed here            edited here since the last sync\n"
       "\t  changed in account      changed elsewhere since the last sync\n"
       "\t  changed on both         both: a conflict\n"
       "\t  differs                 they differ, and no last sync is known here\n"
       "\t  re-added in account     removed and added again elsewhere: a conflict\n"
       "\t  mode changed here       same content, permission bits changed here\n"
       "\t  mode changed in account same content, permission bits changed elsewhere\n"
       "\t  missing here            no local file\n"
       "\t  unreadable here         the local file cannot be read\n"
       "\t  gone from account       the account no longer has the key\n"
       "  -exit-code\n    \tEnd with status 1 when anything differs\n"
       "  -json\n    \tWrite one JSON object, as docs/protocol.md describes\n",
       2},
      {{"history", "-k"},
       "flag needs an argument: -k\nUsage: vorly history -k KEY [--json]\n"
       "\tLists the versions of the key that the account keeps, newest first.\n"
       "  -json\n    \tWrite one JSON object, as docs/protocol.md describes\n"
       "  -k string\n    \tFile key\n",
       2},
      {{"diff", "-h"},
       "Usage: vorly diff -k KEY [--exit-code] [--color=auto|always|never]\n"
       "\tShows how the local file differs from the account's copy (diff -u).\n"
       "  -color string\n    \tColour the differences: auto (on a terminal), always or never\n"
       "  -exit-code\n    \tEnd with status 1 when anything differs\n"
       "  -k string\n    \tFile key\n",
       0},
      {{"restore", "--help"},
       "Usage: vorly restore -k KEY -v N\n"
       "\tWrites version N of the key to the local file, keeping a backup of a\n"
       "\tlocal edit; 'vorly push -k KEY' then makes it the account's version.\n"
       "       vorly restore -k KEY -b N\n"
       "\tWrites backup N of the key (see 'vorly backups') to the local file.\n"
       "  -b string\n    \tBackup number, as 'vorly backups' lists it, in place of -v\n"
       "  -k string\n    \tFile key\n  -v string\n    \tVersion number, as 'vorly history' lists it\n",
       0},
  };
  for (const Case& c : cases) {
    // A row may hold the command alone, as {"diff"} does, so the second argument is added to the
    // trace only when there is one.
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    RunResult result = run(c.args);
    // Holds for the help rows too: usage goes to standard error even when it was asked for and the
    // status is 0.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());
}

}  // namespace
