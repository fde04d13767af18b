// The operator's commands on accounts, run as the operator runs them: the
// built vorly-server beside a running service on the same store (SQLite,
// or PostgreSQL in the "postgresql/" run).
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/account_commands.hpp"
#include "tests/server/service_harness.hpp"
#include "tests/support/terminal.hpp"

namespace {

using namespace server_testing;

// A running service on a data folder of its own, with two accounts: al,
// with two files (one replaced once, so a version is kept) and two
// sessions; bo, with nothing.
class OperatorAccountsTest : public ::testing::Test {
 protected:
  // The steps build on each other: the port must be known before the first call, and the files
  // need the token that newAccount returns, which is also al's first session. The login adds the
  // second.
  void SetUp() override {
    port = service.waitUntilListening();
    // A fatal failure in SetUp keeps the test body from running, so a service that did not start
    // is reported here with its error output.
    ASSERT_GT(port, 0) << service.err;
    alFirst = api().newAccount("al@example.org");
    ASSERT_EQ(api().add(alFirst, "vimrc", "~/.vimrc", "set nu\n").status, 200);
    // The push replaces 7 bytes with 9. The replaced content stays in the store as a version and
    // is counted in the account's bytes.
    ASSERT_EQ(api().push(alFirst, "vimrc", "set nonu\n").status, 200);
    ASSERT_EQ(api().add(alFirst, "zshrc", "~/.zshrc", "PS1=%\n").status, 200);
    Answer second = api().login("al@example.org", "password1");
    ASSERT_EQ(second.status, 200);
    alSecond = second.body;
    bo = api().newAccount("Bo@example.org");
  }

  // Made anew at each call because the port is known only once SetUp has run.
  Caller api() const { return Caller(port, data.path() + "/tls/cert.pem"); }

  // vorly-server COMMAND ARGS... on the service's store.
  ServerProcess run(std::vector<std::string> args, const std::string& input = "") const {
    // args is this function's own copy, so the caller's list, such as a row of a table, stays as
    // it was.
    args.push_back("--data");
    args.push_back(data.path());
    return ServerProcess(args, {}, input);
  }

  // data must be declared before service: members are initialised in this order, and the service's
  // arguments use the folder's path. Destruction runs the other way, so the folder outlives the
  // service object.
  TempDir data;
  // Port 0 lets the system pick a free port, so tests can run side by side.
  ServerProcess service{{"--listen", "127.0.0.1:0", "--data", data.path()}};
  int port = 0;
  // Session tokens, as the service returned them.
  std::string alFirst, alSecond, bo;
};

TEST_F(OperatorAccountsTest, ListShowsEachAccountWithItsFilesBytesSessionsAndLastActivity) {
  ServerProcess table = run({"list-accounts"});
  ASSERT_EQ(table.wait(), 0) << table.err;
  EXPECT_EQ(table.err, "");
  const std::string kTime = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  // al has 2 files, 9 + 6 + 7 = 22 bytes and 2 sessions. It is listed before Bo although "B" comes
  // before "a" in byte order. Only the times vary from run to run, so only they are patterns.
  std::regex kTable("EMAIL             FILES         BYTES  SESSIONS  LAST ACTIVITY\n"
                    "al@example.org        2            22         2  " + kTime + "\n"
                    "Bo@example.org        0             0         1  " + kTime + "\n");
  // regex_match has to cover the whole output, so an extra line or a shifted column fails.
  EXPECT_TRUE(std::regex_match(table.out, kTable)) << table.out;

  ServerProcess json = run({"list-accounts", "--json"});
  ASSERT_EQ(json.wait(), 0) << json.err;
  auto list = nlohmann::json::parse(json.out);
  ASSERT_EQ(list.size(), 2u) << json.out;
  EXPECT_EQ(list[0]["email"], "al@example.org");
  EXPECT_EQ(list[0]["files"], 2);
  // "set nonu\n" and "PS1=%\n" now, and the kept "set nu\n".
  EXPECT_EQ(list[0]["bytes"], 9 + 6 + 7);
  EXPECT_EQ(list[0]["sessions"], 2);
  EXPECT_TRUE(std::regex_match(list[0]["lastActivity"].get<std::string>(), std::regex(kTime)));
  EXPECT_EQ(list[1]["email"], "Bo@example.org");
  EXPECT_EQ(list[1]["files"], 0);
  EXPECT_EQ(list[1]["sessions"], 1);
}

TEST_F(OperatorAccountsTest, RemoveAccountTakesEverythingOfThatAccountAndNothingElse) {
  // The address is found without regard to case, and the reply shows it as it was registered.
  ServerProcess removed = run({"remove-account", "AL@example.org", "--yes"});
  ASSERT_EQ(removed.wait(), 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed the account al@example.org.\n");
  // The running service knows at once: no session, no login, no files.
  for (const std::string& token : {alFirst, alSecond}) EXPECT_EQ(api().list(token).status, 401);
  // The password is the right one, so the 401 means that the account itself is gone.
  EXPECT_EQ(api().login("al@example.org", "password1").status, 401);
  EXPECT_EQ(api().list(bo).status, 200);
  ServerProcess listed = run({"list-accounts", "--json"});
  ASSERT_EQ(listed.wait(), 0);
  auto list = nlohmann::json::parse(listed.out);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["email"], "Bo@example.org");
  // The address is free again, and its new account holds nothing old.
  std::string again = api().newAccount("al@example.org");
  EXPECT_EQ(api().list(again).body, "[]");

  ServerProcess missing = run({"remove-account", "al@example.com", "--yes"});
  EXPECT_EQ(missing.wait(), 1);
  EXPECT_NE(missing.err.find("has no account al@example.com\n"), std::string::npos) << missing.err;
}

TEST_F(OperatorAccountsTest, RemoveAccountAsksOnATerminalAndRefusesAPipeWithoutYes) {
  // The "y" waiting in the pipe must not count as consent: the command refuses instead of reading
  // it.
  ServerProcess piped = run({"remove-account", "al@example.org"}, "y\n");
  EXPECT_EQ(piped.wait(), 2);
  EXPECT_EQ(piped.err,
            "vorly-server: remove-account asks before it removes; without a terminal to ask on, give --yes\n");

  // The numbers are those SetUp produced. The question must read the same on both runs, which also
  // shows that declining changed nothing.
  const std::string question =
      "Remove the account al@example.org with its 2 files (22 bytes) and 2 sessions? "
      "This cannot be undone. [y/N] ";
  // Runs the command on a terminal and gives the reply when the question appears. A run that goes
  // wrong on the terminal's side is told through failure, apart from the exit status.
  auto onTerminal = [&](const std::string& answer) {
    testing_support::TerminalProgram program;
    program.argv = {testing_support::vorlyServerBinary(), "remove-account", "al@example.org", "--data",
                    data.path()};
    // This launch does not go through ServerProcess, so the options that select the store are
    // added here.
    for (const std::string& option : storeOptionsFor(data.path())) program.argv.push_back(option);
    program.answers = {{question, answer}};
    return testing_support::runOnTerminal(program);
  };
  auto declined = onTerminal("n");
  EXPECT_EQ(declined.failure, "");
  EXPECT_EQ(declined.status, 1);
  EXPECT_NE(declined.transcript.find("Nothing removed."), std::string::npos) << declined.transcript;
  // The old session still works, so declining removed neither the account nor its sessions.
  EXPECT_EQ(api().list(alFirst).status, 200);

  auto accepted = onTerminal("y");
  EXPECT_EQ(accepted.failure, "");
  EXPECT_EQ(accepted.status, 0) << accepted.transcript;
  EXPECT_EQ(api().list(alFirst).status, 401);
}

TEST_F(OperatorAccountsTest, EndSessionsLogsEveryMachineOutAndKeepsTheFiles) {
  // Runs without a terminal and without --yes: unlike removal this asks nothing, since logging in
  // again makes up for it.
  ServerProcess ended = run({"end-sessions", "al@example.org"});
  ASSERT_EQ(ended.wait(), 0) << ended.err;
  EXPECT_EQ(ended.out, "Ended every session of al@example.org: each of its machines must log in again.\n");
  for (const std::string& token : {alFirst, alSecond}) EXPECT_EQ(api().list(token).status, 401);
  EXPECT_EQ(api().list(bo).status, 200);
  Answer login = api().login("al@example.org", "password1");
  ASSERT_EQ(login.status, 200);
  // Read with the new session: the file is there with its latest content.
  EXPECT_EQ(api().fetch(login.body, "vimrc").body, "set nonu\n");
}

TEST_F(OperatorAccountsTest, WrongArgumentsAreRefusedWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Every row needs at least two arguments, because the trace below reads args[1]. run() adds
  // --data after them, so the complaint must be about the row's own arguments.
  const Case cases[] = {
      {{"remove-account", "--yes"}, "remove-account wants one email address: vorly-server remove-account EMAIL"},
      {{"end-sessions", "a@example.org", "b@example.org"},
       "end-sessions wants one email address: vorly-server end-sessions EMAIL"},
      {{"list-accounts", "extra"}, "list-accounts takes no argument \"extra\""},
      {{"list-accounts", "--json=yes"}, "--json takes no value"},
      {{"list-accounts", "--nonsense", "x"}, "unknown option \"--nonsense\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    ServerProcess refused = run(c.args);
    EXPECT_EQ(refused.wait(), 2);
    EXPECT_EQ(refused.err, "vorly-server: " + c.err + "\n");
  }
}

TEST(AccountListTest, AMistypedDataFolderIsNoEmptyStore) {
  SKIP_ON_POSTGRES_STORE("the SQLite file of the data folder");
  TempDir data;
  for (const char* command : {"list-accounts", "end-sessions"}) {
    std::vector<std::string> args = {command, "--data", data.path()};
    // The address goes right after the command name, before --data; list-accounts takes none.
    if (std::string(command) == "end-sessions") args.insert(args.begin() + 1, "al@example.org");
    ServerProcess refused(args);
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_EQ(refused.err, "vorly-server: there is no store at " + data.path() + "/vorly.db\n");
  }
  // The refusal must not create the file either: a store made by the first command would let the
  // second one find an empty store and report something else.
  EXPECT_FALSE(testing_support::fileExists(data.path() + "/vorly.db"));
}

TEST(AccountListTest, ColumnsWidenForLongAddresses) {
  // The one account starts with its fields at their defaults; sessions is not set and is expected
  // as 0.
  std::vector<server::AccountOverview> accounts(1);
  accounts[0].email = "a-rather-long-address@example.org";
  accounts[0].files = 12345678;
  accounts[0].bytes = 5;
  // Time 0 is the start of the Unix epoch, which gives the row a fixed time to compare.
  accounts[0].lastActivity = 0;
  // The address has 33 characters and the first column grows to fit it, with two spaces before the
  // file count. Nothing is cut short.
  EXPECT_EQ(server::accountTable(accounts),
            "EMAIL                                FILES         BYTES  SESSIONS  LAST ACTIVITY\n"
            "a-rather-long-address@example.org  12345678             5         0  1970-01-01T00:00:00Z\n");
  // No accounts still give a valid JSON document, an empty list with its newline, so a script can
  // parse it without a special case.
  EXPECT_EQ(server::accountJson({}), "[]\n");
}

}  // namespace
