// sync between two machines of one account: each key brought up to date the
// way that loses nothing, and a key changed on both sides left alone.
#include <sys/stat.h>

#include <cstdio>

#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

class SyncTest : public TwoMachinesTest {};

TEST_F(SyncTest, EditsOnBothMachinesMakeAConflictAndNeitherIsLost) {
  share("vimrc", "base\n");
  writeFile(a.path() + "/vimrc", "edited on a\n");
  writeFile(b.path() + "/vimrc", "edited on b\n");

  expectRun(
      a, {"sync"},
      "vimrc: pushed\n"
      "Synced: 0 pulled, 1 pushed, 0 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
  RunResult run = vorly(b, {"sync"});
  EXPECT_EQ(
      run.out,
      "vimrc: conflict: changed here and in the account; see 'vorly diff -k vimrc'; 'vorly push -k vimrc' "
      "keeps yours, 'vorly pull -k vimrc' takes the account's (yours kept as a backup)\n"
      "Synced: 0 pulled, 0 pushed, 0 up to date, 1 conflict, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 3);  // conflicts left, nothing failed
  EXPECT_EQ(readFile(b.path() + "/vimrc"), "edited on b\n");
  EXPECT_EQ(api.fetch(token, "vimrc").body, "edited on a\n");
  EXPECT_TRUE(backups(b, "vimrc").empty());

  // b looks, takes a's edit with pull (its own is kept as a backup), and syncs clean.
  expectRun(b, {"diff", "-k", "vimrc"},
            "--- vimrc (account)\n+++ ~/vimrc\n@@ -1 +1 @@\n-edited on a\n+edited on b\n");
  expectRun(b, {"pull", "-k", "vimrc"}, "Pulled vimrc.\n");
  EXPECT_EQ(backups(b, "vimrc"), std::vector<std::string>{"edited on b\n"});
  run = vorly(b, {"sync"});
  EXPECT_EQ(run.out.rfind("vimrc: up to date\n", 0), 0u) << run.out;
  EXPECT_EQ(run.status, 0);
}

TEST_F(SyncTest, OnlyOneSideChangedGoesEitherWayAndDryRunChangesNothing) {
  for (const char* key : {"pulled", "pushed", "same", "missing", "gone"})
    share(key, std::string(key) + " v1\n");
  writeFile(a.path() + "/pulled", "pulled v2\n");
  expectRun(a, {"push", "-k", "pulled"}, "Pushed pulled.\n");
  writeFile(b.path() + "/pushed", "pushed v2\n");
  std::remove((b.path() + "/missing").c_str());
  ASSERT_EQ(api.remove(token, "gone").status, 200);
  ASSERT_EQ(api.add(token, "new", "~/.new", "new").status, 200);
  const std::string registryBefore = registry(b);
  const std::string stateBefore = readFile(b.path() + "/.local/state/vorly/state");

  RunResult run = vorly(b, {"sync", "-n"});
  EXPECT_EQ(
      run.out,
      "pulled: would pull\npushed: would push\nsame: up to date\nmissing: would pull\n"
      "gone: gone from account; 'vorly forget -k gone' stops tracking it here\n"
      "new: in the account, not tracked here; 'vorly sync -a' takes it at its default path\n"
      "Would sync: 2 to pull, 1 to push, 1 up to date, 0 conflicts, 0 failed, 1 gone from account, 1 not "
      "tracked here.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(b.path() + "/pulled"), "pulled v1\n");
  EXPECT_FALSE(testing_support::fileExists(b.path() + "/missing"));
  EXPECT_EQ(api.fetch(token, "pushed").body, "pushed v1\n");
  EXPECT_EQ(readFile(b.path() + "/.local/state/vorly/state"), stateBefore);

  run = vorly(b, {"sync"});
  EXPECT_EQ(run.out,
            "pulled: pulled\npushed: pushed\nsame: up to date\nmissing: pulled\n"
            "gone: gone from account; 'vorly forget -k gone' stops tracking it here\n"
            "new: in the account, not tracked here; 'vorly sync -a' takes it at its default path\n"
            "Synced: 2 pulled, 1 pushed, 1 up to date, 0 conflicts, 0 failed, 1 gone from account, 1 not "
            "tracked here.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(b.path() + "/pulled"), "pulled v2\n");
  EXPECT_EQ(readFile(b.path() + "/missing"), "missing v1\n");
  EXPECT_EQ(api.fetch(token, "pushed").body, "pushed v2\n");
  EXPECT_EQ(registry(b), registryBefore);

  // Now a sees b's push as a change in the account, and takes it.
  run = vorly(a, {"sync"});
  EXPECT_NE(run.out.find("pushed: pulled\n"), std::string::npos) << run.out;
  EXPECT_EQ(readFile(a.path() + "/pushed"), "pushed v2\n");
}

TEST_F(SyncTest, WithoutARecordOfTheLastSyncADifferenceIsAConflict) {
  share("k", "one\n");
  writeFile(b.path() + "/k", "two\n");
  std::remove((b.path() + "/.local/state/vorly/state").c_str());
  RunResult run = vorly(b, {"sync"});
  EXPECT_EQ(run.out.rfind("k: conflict: differs from the account, and no last sync is known here; see 'vorly "
                          "diff -k k'; 'vorly push -k k' keeps yours, 'vorly pull -k k' takes the account's "
                          "(yours kept as a backup)\n",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(readFile(b.path() + "/k"), "two\n");
  EXPECT_EQ(api.fetch(token, "k").body, "one\n");
}

// A key removed and added again elsewhere is another file: the content
// this machine last synced is in no version the account keeps, so it is
// never replaced unasked, and pull keeps it first.
TEST_F(SyncTest, AKeyRemovedAndAddedAgainElsewhereIsAConflictAndLosesNothing) {
  share("g", "a's g\n");
  expectRun(b, {"rm", "-k", "g"}, "Removed g.\n");
  writeFile(b.path() + "/unrelated", "something else\n");
  expectRun(b, {"add", "-k", "g", "-f", "unrelated"}, "Added g (unrelated)\n");

  expectRun(a, {"update"}, "Vorly registry updated successfully.\n");
  RunResult run = vorly(a, {"status"});
  EXPECT_NE(run.out.find("re-added in account"), std::string::npos) << run.out;
  run = vorly(a, {"sync"});
  EXPECT_EQ(
      run.out,
      "g: conflict: removed from the account and added again since the last sync here; see 'vorly diff -k "
      "g'; 'vorly push -k g' keeps yours, 'vorly pull -k g' takes the account's (yours kept as a backup)\n"
      "Synced: 0 pulled, 0 pushed, 0 up to date, 1 conflict, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(readFile(a.path() + "/g"), "a's g\n");

  expectRun(a, {"pull", "-k", "g"}, "Pulled g.\n");
  EXPECT_EQ(readFile(a.path() + "/g"), "something else\n");
  EXPECT_EQ(backups(a, "g"), std::vector<std::string>{"a's g\n"});
  expectRun(
      a, {"sync"},
      "g: up to date\n"
      "Synced: 0 pulled, 0 pushed, 1 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
}

// A permission-only change is a change: status shows it and sync carries it
// to the other machines.
TEST_F(SyncTest, APermissionChangeTravelsBothWays) {
  share("netrc", "machine x\n");
  ASSERT_EQ(::chmod((a.path() + "/netrc").c_str(), 0600), 0);
  RunResult run = vorly(a, {"status"});
  EXPECT_NE(run.out.find("mode changed here"), std::string::npos) << run.out;
  RunResult synced = vorly(a, {"sync"});
  EXPECT_EQ(synced.out.rfind("netrc: pushed the mode 0600\n", 0), 0u) << synced.out;
  EXPECT_EQ(synced.status, 0);
  run = vorly(a, {"status"});
  EXPECT_NE(run.out.find("up to date"), std::string::npos) << run.out;

  run = vorly(b, {"status"});
  EXPECT_NE(run.out.find("mode changed in account"), std::string::npos) << run.out;
  synced = vorly(b, {"sync"});
  EXPECT_EQ(synced.out.rfind("netrc: pulled the mode 0600\n", 0), 0u) << synced.out;
  EXPECT_EQ(synced.status, 0);
  EXPECT_EQ(modeOf(b.path() + "/netrc"), 0600u);
  EXPECT_EQ(readFile(b.path() + "/netrc"), "machine x\n");
  EXPECT_TRUE(backups(b, "netrc").empty());
  expectRun(
      b, {"sync"},
      "netrc: up to date\n"
      "Synced: 0 pulled, 0 pushed, 1 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
}

// The list that status and sync keep is reused while the service says it is
// the list, and never once a change made from another home replaced it:
// each run shows what a run without the kept list shows.
TEST_F(SyncTest, TheKeptListShowsWhatTheServiceHoldsAfterChangesFromAnotherHome) {
  share("vimrc", "one");
  const std::string kept = b.path() + "/.local/state/vorly/file-list";
  auto statusOfB = [&](const char* after) -> std::string {
    SCOPED_TRACE(after);
    RunResult withList = vorly(b, {"status"});
    // The list kept is the one the service names now.
    EXPECT_NE(readFile(kept).find(api.list(token).header("ETag")), std::string::npos);
    EXPECT_EQ(::unlink(kept.c_str()), 0);
    RunResult without = vorly(b, {"status"});
    EXPECT_EQ(withList.out, without.out);
    EXPECT_EQ(withList.status, without.status);
    return withList.out;
  };
  ASSERT_EQ(vorly(b, {"status"}).status, 0);
  std::string same = statusOfB("nothing changed");
  writeFile(a.path() + "/vimrc", "two");
  expectRun(a, {"push", "-k", "vimrc"}, "Pushed vimrc.\n");
  EXPECT_NE(statusOfB("a push from a"), same);
  ASSERT_EQ(vorly(b, {"sync"}).status, 0);
  EXPECT_EQ(readFile(b.path() + "/vimrc"), "two");
  EXPECT_EQ(statusOfB("a sync of b"), same);
  writeFile(a.path() + "/zshrc", "z");
  expectRun(a, {"add", "-k", "zshrc", "-f", "zshrc"}, "Added zshrc (zshrc)\n");
  EXPECT_NE(statusOfB("an add from a"), same);
}

}  // namespace
