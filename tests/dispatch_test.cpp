// Black-box tests of the command dispatch, the help text and the option errors
// as a user sees them through real commands.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RunResult;
using testing_support::TempDir;

// A copy, so that any change to the text in the program shows here.
const std::string kHelpText =
    "\nVorly commands:\n\n"
    "register  \t Create a new Vorly account.\n"
    "\t\t Vorly will ask for an email address and a password to create your account.\n"
    "\nlogin     \t Authenticate this machine with your Vorly account.\n"
    "\t\t Vorly will ask for an email and password to login.\n"
    "\nlogout    \t Disassociate this machine from your Vorly account.\n"
    "\t\t You will need to register or login before using Vorly again.\n"
    "\nreset-password \t Request a password-reset email for your Vorly account.\n"
    "\t\t Vorly will ask for the email address of a registered account.\n"
    "\nchange-password [-t]\n"
    "\t\t Update the password for your account.\n"
    "\t\t Default behaviour is to change the password for the logged-in account.\n"
    "\t\t If -t is specified, then supply a token from a password-reset email.\n"
    "\t\t Ex: vorly change-password (change current user's password)\n"
    "\t\t Ex: vorly change-password -t (change password after using 'reset-password')\n"
    "\nadd -k -f \t Add a new file to your account and push it.\n"
    "\t\t Fails if specified key name already exists.\n"
    "\t\t Ex: vorly add -k vimrc -f ~/.vimrc\n"
    "\npush -k \t Push an update to an existing file.\n"
    "\t\t Fails if key hasn't yet been added or not locally updated.\n"
    "\t\t Ex: vorly push -k vimrc\n"
    "\npull -k \t Pull the latest version of the file from Vorly.\n"
    "\t\t Fails if key hasn't yet been added or not locally updated.\n"
    "\t\t Ex: vorly pull -k vimrc\n"
    "\nupdate  \t Update local configuration with latest set of files from Vorly.\n"
    "\t\t Use if added a file from a different machine. Will prompt for new local paths.\n"
    "\t\t Ex: vorly update\n"
    "\nls      \t List all files stored in your Vorly account.\n"
    "\t\t List includes files not yet pulled to the local machine.\n"
    "\t\t Ex: vorly ls\n"
    "\nrm -k   \t Remove the specified file from your Vorly account.\n"
    "\t\t This will not remove any files from your local filesystem.\n"
    "\t\t Ex: vorly rm -k vimrc\n"
    "\nhelp     \t Print this help message.\n";

// An option that takes a value shows its type and has its description on a line of its own; a
// switch, as in kLogoutUsage, has it after a tab on the same line.
const std::string kAddUsage = "Usage:\n  -f string\n    \tFile path\n  -k string\n    \tFile key\n";
// Shared by rm, push and pull, whose only option is -k.
const std::string kKeyUsage = "Usage:\n  -k string\n    \tFile key\n";
const std::string kLogoutUsage = "Usage:\n  -a\tLogout ALL sessions\n  -o\tLogout all OTHER sessions\n";
const std::string kChangePasswordUsage = "Usage:\n  -t\tIndicate a password reset with token\n";

// Every run gets a registry that cannot be decoded: a command that reads it
// says so, which shows where the registry must not be read.
const std::string kCorruptRegistry = "{corrupt";

// Each test gets a fresh fixture, so its home and its service start out unused. Within one test,
// all runs share them, and what one run leaves behind is there for the next.
class DispatchTest : public ::testing::Test {
 protected:
  // Members are constructed before this body runs, so home_ already exists when registryPath()
  // uses it, although it is declared further down.
  DispatchTest() { testing_support::writeFile(registryPath(), kCorruptRegistry); }

  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    testing_support::RunOptions options;
    options.home = home_.path();
    options.input = input;
    options.serviceUrl = service_.baseUrl();
    options.certificateFile = service_.certificateFile();
    return testing_support::runVorly(args, options);
  }
  std::string registryPath() const { return home_.path() + "/.vorly.json"; }

  TempDir home_;
  FakeService service_;
};

TEST_F(DispatchTest, HelpTextIsFixed) {
  // These numbers guard the copy above, not the program, whose output other tests compare with
  // that copy. A deliberate change to the help text must update the copy and both numbers.
  ASSERT_EQ(kHelpText.size(), 1791u);
  ASSERT_EQ(std::count(kHelpText.begin(), kHelpText.end(), '\n'), 47);
}

TEST_F(DispatchTest, NoCommandWordAsksForOne) {
  RunResult result = run({});

  EXPECT_EQ(result.out, "");
  // The message has no newline at its end, and the exact comparison would reject one.
  EXPECT_EQ(result.err, "Please specify a command.");
  EXPECT_EQ(result.status, 1);
}

TEST_F(DispatchTest, HelpPrintsHelpTextAndIgnoresFurtherWords) {
  const std::vector<std::vector<std::string>> kCases = {{"help"}, {"help", "extra", "-x"}};
  for (const std::vector<std::string>& args : kCases) {
    SCOPED_TRACE(args.size());
    RunResult result = run(args);

    // The registry in this home cannot be decoded, so the clean result also shows that help does
    // not depend on it.
    EXPECT_EQ(result.out, kHelpText);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
  }
}

TEST_F(DispatchTest, UnknownCommandWordGivesMessageAndHelp) {
  // The word must match exactly, including case and blanks, and a shortened form such as "log" is
  // not completed. The command is taken from the first argument alone, so in "-k vimrc push" the
  // unknown word is "-k".
  const std::vector<std::vector<std::string>> kCases = {
      {"Help"}, {"HELP"}, {" help"}, {"help "}, {""}, {"-h"}, {"-k", "vimrc", "push"}, {"log"},
      // Words that other tools answer stay unknown here; "version" is the word.
      {"--version"}, {"--help"}, {"-help"}, {"-v"}, {"Version"}, {"version "},
  };
  for (const std::vector<std::string>& args : kCases) {
    SCOPED_TRACE("word: \"" + args[0] + "\"");
    RunResult result = run(args);

    // The complaint goes to standard error without a newline, while the help text goes to standard
    // output.
    EXPECT_EQ(result.err, "Invalid Vorly command: " + args[0]);
    EXPECT_EQ(result.out, kHelpText);
    EXPECT_EQ(result.status, 1);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// The expected err is the whole of standard error. The status is 2 for a faulty option and 0 when
// help was requested, though the usage text goes to standard error in both cases.
struct OptionCase {
  std::vector<std::string> args;
  std::string err;
  int status;
};

TEST_F(DispatchTest, OptionErrorsAndHelpRequestsStopBeforeAnyWork) {
  // An option is named in the message with one dash and without its value: "--xyz=1" is reported
  // as "-xyz". The exception is bad syntax, where the argument is quoted as typed, as with "---k".
  const OptionCase kCases[] = {
      {{"add", "-x"}, "flag provided but not defined: -x\n" + kAddUsage, 2},
      {{"add", "--xyz=1", "-k", "a"}, "flag provided but not defined: -xyz\n" + kAddUsage, 2},
      {{"rm", "-k"}, "flag needs an argument: -k\n" + kKeyUsage, 2},
      {{"rm", "---k", "vimrc"}, "bad flag syntax: ---k\n" + kKeyUsage, 2},
      {{"rm", "-=x"}, "bad flag syntax: -=x\n" + kKeyUsage, 2},
      {{"push", "-f", "x"}, "flag provided but not defined: -f\n" + kKeyUsage, 2},
      {{"logout", "-a=maybe"}, "invalid boolean value \"maybe\" for -a: parse error\n" + kLogoutUsage, 2},
      {{"change-password", "-x"}, "flag provided but not defined: -x\n" + kChangePasswordUsage, 2},
      {{"add", "-h"}, kAddUsage, 0},
      {{"add", "--help"}, kAddUsage, 0},
      {{"add", "-h=1"}, kAddUsage, 0},
      {{"add", "-k", "a", "-help"}, kAddUsage, 0},
      {{"pull", "-h"}, kKeyUsage, 0},
      {{"logout", "-h"}, kLogoutUsage, 0},
      {{"change-password", "--help"}, kChangePasswordUsage, 0},
  };
  for (const OptionCase& c : kCases) {
    // Every case needs at least two arguments, because the trace reads args[1].
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    // The input is there so that a command that wrongly went on to ask something would get an
    // answer and reveal itself, instead of stopping at the end of its input.
    RunResult result = run(c.args, "answer\n");

    EXPECT_EQ(result.out, "");  // nothing asked
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
  }
  EXPECT_TRUE(service_.requests().empty());
  // An exact match of err already rules out a complaint about the registry; this shows that the
  // file was not replaced either.
  EXPECT_EQ(testing_support::readFile(registryPath()), kCorruptRegistry);
}

// update and ls take no options: whatever follows the word, they run as if
// nothing did. Each run gets a home and a service of its own, answered alike.
TEST(CommandsWithoutOptions, IgnoreTheirArguments) {
  // The home and the service end with the lambda below, so everything the test compares afterwards
  // is collected here first.
  struct Run {
    RunResult result;
    std::vector<testing_support::RecordedRequest> requests;
    std::string registry;
  };
  // Separate homes matter for update: a first run that recorded the key would leave the second one
  // a different registry to start from.
  auto runIn = [](const std::vector<std::string>& args) {
    TempDir home;
    FakeService service;
    // The account holds a key that the registry written below lacks, so update has a new file to
    // deal with.
    service.answerAlways({200, "", {}, R"([{"key":"vimrc","defaultPath":"~/.vimrc"}])"});
    const std::string registryPath = home.path() + "/.vorly.json";
    testing_support::writeFile(registryPath,
                               "{\n  \"accessToken\": \"tok\",\n  \"configs\": []\n}");
    testing_support::RunOptions options;
    options.home = home.path();
    // An empty line for the prompt that update shows when it meets a new key.
    options.input = "\n";
    options.serviceUrl = service.baseUrl();
    options.certificateFile = service.certificateFile();
    // Values in braces are evaluated from left to right, so the program has finished before its
    // requests and the registry are read. Moving the run out of first place would record the state
    // before it.
    Run run{testing_support::runVorly(args, options), service.requests(),
            testing_support::readFile(registryPath)};
    return run;
  };
  const std::vector<std::vector<std::string>> kCases = {
      {"update", "-h"}, {"update", "-x", "--", "y"}, {"ls", "anything"}, {"ls", "-h", "-k"}};
  for (const std::vector<std::string>& args : kCases) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    Run plain = runIn({args[0]});
    Run withArgs = runIn(args);

    EXPECT_EQ(plain.result.status, 0);
    EXPECT_EQ(withArgs.result.status, plain.result.status);
    EXPECT_EQ(withArgs.result.out, plain.result.out);
    EXPECT_EQ(withArgs.result.err, plain.result.err);
    EXPECT_EQ(withArgs.registry, plain.registry);
    // ASSERT ends the test here if the count is wrong, so the indexing below cannot reach into an
    // empty list.
    ASSERT_EQ(withArgs.requests.size(), 1u);
    ASSERT_EQ(plain.requests.size(), 1u);
    EXPECT_EQ(withArgs.requests[0].method, "GET");
    EXPECT_EQ(withArgs.requests[0].target, "/files");
    EXPECT_EQ(plain.requests[0].target, "/files");
  }
}

}  // namespace
