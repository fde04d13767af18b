// sync between two machines of one account: each key brought up to date the
// way that loses nothing, and a key changed on both sides left alone.
#include <cstdio>

#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

// Tests begin with share(), which leaves the file on a, the file on b and the account's copy
// equal, and a last sync recorded on both machines. What sync decides afterwards depends on which
// of them has moved since.
class SyncTest : public TwoMachinesTest {
 protected:
  // The key added on a from a file of that name in its home, and taken by b at the same path.
  void share(const std::string& key, const std::string& content) {
    writeFile(a.path() + "/" + key, content);
    expectRun(a, {"add", "-k", key, "-f", key}, "Added " + key + " (" + key + ")\n");
    // The lone newline is the answer to the path question and accepts the offered ~/key.
    expectRun(b, {"pull", "-k", key},
              key + " is a new key.\nEnter a path for this file on this machine (~/" + key + "): Pulled " +
                  key + ".\n",
              "\n");
  }
};

TEST_F(SyncTest, EditsOnBothMachinesMakeAConflictAndNeitherIsLost) {
  share("vimrc", "base\n");
  writeFile(a.path() + "/vimrc", "edited on a\n");
  writeFile(b.path() + "/vimrc", "edited on b\n");

  // a goes first and only its side has changed, so its edit becomes the account's content. That
  // makes b's edit the second change to the same base.
  expectRun(
      a, {"sync"},
      "vimrc: pushed\n"
      "Synced: 0 pulled, 1 pushed, 0 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
  RunResult run = vorly(b, {"sync"});
  EXPECT_EQ(
      run.out,
      "vimrc: conflict: changed here and in the account; see 'vorly diff -k vimrc'\n"
      "Synced: 0 pulled, 0 pushed, 0 up to date, 1 conflict, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");
  EXPECT_EQ(run.err, "");
  // A conflict makes the exit status 1, although the run itself went through and printed no error.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(b.path() + "/vimrc"), "edited on b\n");
  EXPECT_EQ(api.fetch(token, "vimrc").body, "edited on a\n");
  EXPECT_TRUE(backups(b, "vimrc").empty());

  // b looks, takes a's edit with pull (its own is kept as a backup), and syncs clean.
  expectRun(b, {"diff", "-k", "vimrc"},
            "--- vimrc (account)\n+++ ~/vimrc\n@@ -1 +1 @@\n-edited on a\n+edited on b\n");
  expectRun(b, {"pull", "-k", "vimrc"}, "Pulled vimrc.\n");
  EXPECT_EQ(backups(b, "vimrc"), std::vector<std::string>{"edited on b\n"});
  run = vorly(b, {"sync"});
  // After the pull, b's file equals the account's, so the conflict is settled without a further
  // step.
  EXPECT_EQ(run.out.rfind("vimrc: up to date\n", 0), 0u) << run.out;
  EXPECT_EQ(run.status, 0);
}

TEST_F(SyncTest, OnlyOneSideChangedGoesEitherWayAndDryRunChangesNothing) {
  // Each key is named for what should become of it on b; "new" is added later in the account only.
  for (const char* key : {"pulled", "pushed", "same", "missing", "gone"})
    share(key, std::string(key) + " v1\n");
  writeFile(a.path() + "/pulled", "pulled v2\n");
  expectRun(a, {"push", "-k", "pulled"}, "Pushed pulled.\n");
  writeFile(b.path() + "/pushed", "pushed v2\n");
  // A file missing on b is fetched again; sync does not take it as a removal to pass on to the
  // account.
  std::remove((b.path() + "/missing").c_str());
  ASSERT_EQ(api.remove(token, "gone").status, 200);
  ASSERT_EQ(api.add(token, "new", "~/.new", "new").status, 200);
  const std::string registryBefore = registry(b);
  const std::string stateBefore = readFile(b.path() + "/.local/state/vorly/state");

  RunResult run = vorly(b, {"sync", "-n"});
  // "pulled" and "missing" make the 2 to pull. "gone" and "new" are only reported, each with the
  // command that settles it, and leave the status at 0.
  EXPECT_EQ(
      run.out,
      "pulled: would pull\npushed: would push\nsame: up to date\nmissing: would pull\n"
      "gone: gone from account; 'vorly rm -k gone' stops tracking it\n"
      "new: in the account, not tracked here; 'vorly update' registers it\n"
      "Would sync: 2 to pull, 1 to push, 1 up to date, 0 conflicts, 0 failed, 1 gone from account, 1 not "
      "tracked here.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(b.path() + "/pulled"), "pulled v1\n");
  EXPECT_FALSE(testing_support::fileExists(b.path() + "/missing"));
  EXPECT_EQ(api.fetch(token, "pushed").body, "pushed v1\n");
  // Had the dry run recorded anything as synced, the real run below could judge the changes
  // differently.
  EXPECT_EQ(readFile(b.path() + "/.local/state/vorly/state"), stateBefore);

  run = vorly(b, {"sync"});
  EXPECT_EQ(run.out,
            "pulled: pulled\npushed: pushed\nsame: up to date\nmissing: pulled\n"
            "gone: gone from account; 'vorly rm -k gone' stops tracking it\n"
            "new: in the account, not tracked here; 'vorly update' registers it\n"
            "Synced: 2 pulled, 1 pushed, 1 up to date, 0 conflicts, 0 failed, 1 gone from account, 1 not "
            "tracked here.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(b.path() + "/pulled"), "pulled v2\n");
  EXPECT_EQ(readFile(b.path() + "/missing"), "missing v1\n");
  EXPECT_EQ(api.fetch(token, "pushed").body, "pushed v2\n");
  // Sync changes no tracking: "gone" stays registered and "new" stays out until the user runs the
  // command named.
  EXPECT_EQ(registry(b), registryBefore);

  // Now a sees b's push as a change in the account, and takes it.
  run = vorly(a, {"sync"});
  EXPECT_NE(run.out.find("pushed: pulled\n"), std::string::npos) << run.out;
  EXPECT_EQ(readFile(a.path() + "/pushed"), "pushed v2\n");
}

TEST_F(SyncTest, WithoutARecordOfTheLastSyncADifferenceIsAConflict) {
  share("k", "one\n");
  writeFile(b.path() + "/k", "two\n");
  // Without the record, b cannot tell whether "two" or "one" is the newer content. With it, this
  // would be a plain push, as only b's file has changed.
  std::remove((b.path() + "/.local/state/vorly/state").c_str());
  RunResult run = vorly(b, {"sync"});
  EXPECT_EQ(run.out.rfind("k: conflict: differs from the account, and no last sync is known here; see 'vorly "
                          "diff -k k'\n",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(b.path() + "/k"), "two\n");
  EXPECT_EQ(api.fetch(token, "k").body, "one\n");
}

}  // namespace
