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

}  // namespace
