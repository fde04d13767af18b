// What this machine tracks, changed without touching the account: a key
// forgotten here, and the account's keys taken at their default paths.
#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

class TrackingTest : public TwoMachinesTest {};

// A key gone from the account: sync's advice is a command that works, and
// it leaves the local file and the account alone.
TEST_F(TrackingTest, AKeyGoneFromTheAccountIsForgottenAsSyncAdvises) {
  share("g", "kept\n");
  share("other", "other\n");
  expectRun(a, {"rm", "-k", "g"}, "Removed g.\n");
  RunResult run = vorly(b, {"sync"});
  EXPECT_NE(run.out.find("g: gone from account; 'vorly forget -k g' stops tracking it here\n"),
            std::string::npos)
      << run.out;
  // What rm (the account's command) says of it: the key is not there.
  run = vorly(b, {"rm", "-k", "g"});
  EXPECT_EQ(run.status, 1);

  expectRun(b, {"forget", "-k", "g"},
            "No longer tracking g here; ~/g and the account's copy are left as they are.\n");
  EXPECT_EQ(readFile(b.path() + "/g"), "kept\n");
  EXPECT_EQ(registry(b), testing_support::registryText(token, {{"other", "~/other"}}));
  expectRun(
      b, {"sync"},
      "other: up to date\n"
      "Synced: 0 pulled, 0 pushed, 1 up to date, 0 conflicts, 0 failed, 0 gone from account, 0 not tracked "
      "here.\n");

  // A key still in the account: forgotten here only, the account keeps it.
  expectRun(b, {"forget", "-k", "other"},
            "No longer tracking other here; ~/other and the account's copy are left as they are.\n");
  EXPECT_EQ(api.fetch(token, "other").body, "other\n");
  EXPECT_EQ(readFile(b.path() + "/other"), "other\n");

  run = vorly(b, {"forget", "-k", "other"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Forget failed: other is not tracked on this machine.\n");
  EXPECT_EQ(run.status, 1);
  run = vorly(b, {"forget"});
  EXPECT_EQ(run.err, "Please specify a key.\n");
  EXPECT_EQ(run.status, 1);
}

// A new machine in one step: every key of the account taken at its default
// path with no prompt, and a file already there with other content never
// replaced.
TEST_F(TrackingTest, ANewMachineTakesEveryKeyAtItsDefaultPathAndOverwritesNothing) {
  writeFile(a.path() + "/.vimrc", "set nu\n");
  expectRun(a, {"add", "-k", "vimrc", "-f", ".vimrc"}, "Added vimrc (.vimrc)\n");
  ASSERT_EQ(api.add(token, "nested", "~/.config/tool/rc", "nested\n").status, 200);
  ASSERT_EQ(api.add(token, "same", "~/same", "same\n").status, 200);
  ASSERT_EQ(api.add(token, "clash", "~/clash", "account's\n").status, 200);
  ASSERT_EQ(api.add(token, "outside", "/etc/vorly-test", "x").status, 200);
  ASSERT_EQ(api.add(token, "upward", "~/../escape", "x").status, 200);
  writeFile(b.path() + "/same", "same\n");
  writeFile(b.path() + "/clash", "b's own\n");
  const std::string before = registry(b);

  RunResult run = vorly(b, {"sync", "-a", "-n"});
  EXPECT_EQ(run.out,
            "vimrc: would take at ~/.vimrc\n"
            "nested: would take at ~/.config/tool/rc\n"
            "same: would take at ~/same, which holds its content\n"
            "clash: conflict: ~/clash holds other content, left as it is; see 'vorly diff -k clash'; 'vorly push "
            "-k clash' keeps yours, 'vorly pull -k clash' takes the account's (yours kept as a backup)\n"
            "outside: not taken: its default path /etc/vorly-test is outside the home folder; 'vorly pull -k "
            "outside' asks where to put it\n"
            "upward: not taken: its default path ~/../escape is outside the home folder; 'vorly pull -k upward' "
            "asks where to put it\n"
            "Would sync: 2 to pull, 0 to push, 1 up to date, 3 conflicts, 0 failed, 0 gone from account, 0 not "
            "tracked here.\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(registry(b), before);
  EXPECT_FALSE(testing_support::fileExists(b.path() + "/.vimrc"));

  run = vorly(b, {"sync", "-a"});
  EXPECT_EQ(run.out.rfind("vimrc: taken at ~/.vimrc\nnested: taken at ~/.config/tool/rc\n"
                          "same: taken at ~/same, which holds its content\nclash: conflict: ",
                          0),
            0u)
      << run.out;
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(readFile(b.path() + "/.vimrc"), "set nu\n");
  EXPECT_EQ(readFile(b.path() + "/.config/tool/rc"), "nested\n");
  EXPECT_EQ(readFile(b.path() + "/clash"), "b's own\n");
  EXPECT_FALSE(testing_support::fileExists(b.path() + "/../escape"));
  EXPECT_EQ(registry(b), testing_support::registryText(token, {{"vimrc", "~/.vimrc"},
                                                               {"nested", "~/.config/tool/rc"},
                                                               {"same", "~/same"},
                                                               {"clash", "~/clash"}}));

  // From now on an ordinary sync: the taken keys are up to date, the clash stays a conflict.
  run = vorly(b, {"sync"});
  EXPECT_EQ(run.out,
            "vimrc: up to date\nnested: up to date\nsame: up to date\n"
            "clash: conflict: differs from the account, and no last sync is known here; see 'vorly diff -k "
            "clash'; 'vorly push -k clash' keeps yours, 'vorly pull -k clash' takes the account's (yours kept as "
            "a backup)\n"
            "outside: in the account, not tracked here; 'vorly sync -a' takes it at its default path\n"
            "upward: in the account, not tracked here; 'vorly sync -a' takes it at its default path\n"
            "Synced: 0 pulled, 0 pushed, 3 up to date, 1 conflict, 0 failed, 0 gone from account, 2 not tracked "
            "here.\n");
  EXPECT_EQ(run.status, 3);
}

}  // namespace
