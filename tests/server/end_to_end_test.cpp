// The real client against the real service: the built vorly-test runs with
// throwaway HOME folders as separate machines, and talks HTTPS to the built
// vorly-server, started on a free loopback port with its own data folder and
// trusted through the certificate it made. Passwords are typed on a
// pseudo-terminal, as a person types them.
#include <signal.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/server/service_harness.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::Entries;
using testing_support::readFile;
using testing_support::registryText;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::TerminalAnswer;
using testing_support::TerminalResult;
using testing_support::writeFile;

// Holds the bare message: expectLoggedOut puts "List failed: " before it and a newline after it.
// The tests compare the whole text, so a reworded message must be changed here as well.
const std::string kNotLoggedIn =
    "401 Unauthorized. You are not logged in, or your session has ended. Please run 'vorly login'.";
// Expected after the prefixes of pull, push and rm alike. A key that only another account holds
// gets the same answer as a key that was removed, so the reply does not tell the two cases apart.
const std::string kNoSuchFile = "404 Not Found. No file with this key.";
// An account without files still gets this heading and exit status 0, so an empty listing is
// compared with this constant alone.
const std::string kListHeading = "The following files are tracked by Vorly:\n\n";
// Starts with a newline, which leaves a blank line after the last entry, and has none at its end.
// It is expected when the account holds a key that this machine's registry lacks.
const std::string kNotRegisteredInfo =
    "\nINFO: You have files in your account not registered locally. Run 'vorly update' to sync file list.";

// The key column of a listing line: padded with blanks to 20 bytes.
std::string listed(const std::string& key, const std::string& rest) {
  std::string column = key;
  // "vimrc" has 5 bytes and gets 15 blanks; a key of 20 bytes or more is neither cut nor padded.
  // The size test also keeps the unsigned subtraction from wrapping. Bytes count, not characters:
  // "über" is 5 bytes and gets 15 blanks as well.
  if (column.size() < 20) column.append(20 - column.size(), ' ');
  return column + "\t(" + rest + ")\n";
}

// Gives each test its own running service, an empty data folder and two home folders that stand
// for two machines of a user. The helpers run the client as a separate process, so the machines
// share state only through the service. Helpers that use EXPECT record a failure and let the test
// go on.
class EndToEndTest : public ::testing::Test {
 protected:
  // TEST_F creates its fixture without arguments, so this constructor has to exist; derived
  // fixtures hand their service options to the one below.
  EndToEndTest() : EndToEndTest(std::vector<std::string>{}) {}
  // The options are only stored here. startService appends them on each start, so a restarted
  // service runs under the same limits.
  explicit EndToEndTest(std::vector<std::string> serviceOptions)
      : serviceOptions_(std::move(serviceOptions)) {}

  // A fatal failure in SetUp keeps the test body from running against a service that is not there.
  // startService returns a bool because a fatal assertion would leave only the function it stands
  // in.
  void SetUp() override { ASSERT_TRUE(startService()) << serviceLog(); }

  // Starts the service on a free port of 127.0.0.1, on the data folder of
  // any earlier start. False when it ends or does not listen in time.
  bool startService() {
    // Port 0 lets the system pick a free port, so tests that run side by side do not collide. A
    // restart may therefore end up on another port.
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--data", dataDir()};
    args.insert(args.end(), serviceOptions_.begin(), serviceOptions_.end());
    // On a restart, emplace destroys the earlier process object before it makes the new one. The
    // output of the earlier start goes with it, so read serviceLog before calling this again.
    service_.emplace(args);
    port_ = service_->waitUntilListening();
    return port_ > 0;
  }
  // Sends the signal and waits for the end: the exit status, 128 + signal,
  // or -1 when it did not end in time.
  int stopService(int signal) {
    // A SIGTERM stop is expected to give 0, a SIGKILL 128 + 9 = 137. service_ stays filled
    // afterwards, so serviceLog can still be read and startService can replace the process.
    service_->signal(signal);
    return service_->wait();
  }
  // What the service has written to its stdout and stderr, as far as the
  // last start, wait or stop has read.
  std::string serviceLog() const { return service_ ? service_->out + service_->err : ""; }
  // Lies under root_, not in a client's home, and does not depend on the process, so a later start
  // finds the same accounts and the certificate path stays the same.
  std::string dataDir() const { return root_.path() + "/data"; }

  // Built anew for each run, because port_ can change with a restart. The home path is what makes
  // a TempDir a machine of its own: the client's registry lies in it.
  testing_support::RunOptions optionsFor(const TempDir& home) const {
    return {.home = home.path(),
            .serviceUrl = "https://127.0.0.1:" + std::to_string(port_),
            .certificateFile = dataDir() + "/tls/cert.pem"};
  }
  // For commands whose answers need no terminal; a newline as input, for example, accepts the path
  // that update suggests. The result comes back unchecked, so a test that builds on the run must
  // look at the status itself.
  RunResult vorly(const TempDir& home, const std::vector<std::string>& args, const std::string& input = "") {
    testing_support::RunOptions options = optionsFor(home);
    options.input = input;
    return testing_support::runVorly(args, options);
  }
  // Each answer pairs a prompt with the text to type after it. The third value, true, goes with
  // passwords and reset tokens, which the transcript must not show.
  TerminalResult typed(const TempDir& home, const std::vector<std::string>& args,
                       const std::vector<TerminalAnswer>& answers) {
    return testing_support::runVorlyOnTerminal(args, optionsFor(home), answers);
  }
  TerminalResult typeCredentials(const TempDir& home, const std::string& command, const std::string& email,
                                 const std::string& password) {
    return typed(home, {command}, {{"Enter Email: ", email}, {"Enter Password: ", password, true}});
  }
  // Registers or logs in, and checks that it worked.
  void registerOn(const TempDir& home, const std::string& email, const std::string& password) {
    TerminalResult run = typeCredentials(home, "register", email, password);
    EXPECT_EQ(run.status, 0) << run.transcript;
    // The prompt followed directly by \r\n is also the check that the password was not echoed. The
    // terminal turns each newline into \r\n.
    EXPECT_TRUE(endsWith(run.transcript, "Enter Password: \r\nRegistration successful.\r\n")) << run.transcript;
  }
  // Also serves a machine whose session has ended: it gets a new token, and the paths in its
  // registry stay.
  void loginOn(const TempDir& home, const std::string& email, const std::string& password) {
    TerminalResult run = typeCredentials(home, "login", email, password);
    EXPECT_EQ(run.status, 0) << run.transcript;
    EXPECT_TRUE(endsWith(run.transcript, "Enter Password: \r\nLogin successful.\r\n")) << run.transcript;
  }

  // The reset token that the outbox holds for the address and that this
  // test has not taken yet; ask for one reset at a time.
  std::string resetTokenFor(const std::string& email) {
    // Asks for one token more than this test has taken: 1 on the first call, 2 after one was
    // taken. Tokens taken earlier may still be in the outbox.
    auto tokens = server_testing::resetTokensIn(dataDir(), takenResetTokens_.size() + 1);
    // Stays empty when there is no new token for the address; callers stop on that with ASSERT_NE
    // before they type it.
    std::string found;
    for (const auto& [token, to] : tokens) {
      // A later match replaces an earlier one, so with two open resets for one address the result
      // would depend on the order of the tokens.
      if (to == email && !takenResetTokens_.count(token)) found = token;
    }
    takenResetTokens_.insert(found);
    return found;
  }
  // The reply leaves open whether the account exists, so passing here does not prove that a mail
  // was written; resetTokenFor shows that. The input is not typed on a terminal, so no echo or
  // line end stands between the prompt and the answer.
  void askForReset(const TempDir& home, const std::string& email) {
    RunResult run = vorly(home, {"reset-password"}, email + "\n");
    EXPECT_EQ(run.out,
              "Enter email address: If the account exists, instructions have been sent to the account-holder's "
              "email address.\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }

  // Runs ls and expects the service to refuse this machine's token.
  void expectLoggedOut(const TempDir& home) {
    // Fits both kinds of logged-out machine: one that still holds a token the service has dropped,
    // and one whose token was emptied by logout. Both get the same message.
    RunResult run = vorly(home, {"ls"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "List failed: " + kNotLoggedIn + "\n");
    EXPECT_EQ(run.status, 1);
  }
  // Leaves the listing itself unchecked, since it differs from test to test.
  void expectLoggedIn(const TempDir& home) {
    RunResult run = vorly(home, {"ls"});
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 0);
  }

  static bool endsWith(const std::string& text, const std::string& end) {
    // Without the size test, a text shorter than the ending would make the subtraction wrap, and
    // compare would throw.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
  }
  static std::string registryPath(const TempDir& home) { return home.path() + "/.vorly.json"; }
  static std::string registry(const TempDir& home) { return readFile(registryPath(home)); }
  static std::string tokenOf(const TempDir& home) {
    // With false as the last argument, parse returns a discarded value instead of throwing, so a
    // registry that is not JSON gives "" here, just like one without a token.
    auto parsed = nlohmann::json::parse(registry(home), nullptr, false);
    if (parsed.is_discarded() || !parsed.contains("accessToken")) return "";
    return parsed["accessToken"].get<std::string>();
  }

  // Declared before service_ because members are destroyed in reverse order: the data folder must
  // outlive the process that uses it.
  TempDir root_;
  std::vector<std::string> serviceOptions_;
  // Optional because the process starts in startService, not with the fixture, and because a
  // restart puts a new one in its place.
  std::optional<server_testing::ServerProcess> service_;
  int port_ = 0;
  TempDir laptop_;
  TempDir desktop_;
  // Kept across restarts on purpose: the service comes back on the same data folder, so tokens
  // already taken can show up again.
  std::set<std::string> takenResetTokens_;
};

// The walk-through: a file added on one machine reaches the other, travels
// back after a change, and the account survives a forgotten password.
TEST_F(EndToEndTest, AFileTravelsBetweenTwoMachines) {
  // Called directly instead of through registerOn, because the whole transcript is compared here
  // and searched for secrets at the end.
  TerminalResult registered = typeCredentials(laptop_, "register", "al@example.org", "first secret");
  EXPECT_EQ(registered.status, 0);
  EXPECT_EQ(registered.transcript, "Enter Email: al@example.org\r\nEnter Password: \r\nRegistration successful.\r\n");
  std::string laptopToken = tokenOf(laptop_);
  // tokenOf gives "" when no token was stored, and the comparison below would then pass with an
  // empty token on both sides. The lower bound rules that out and leaves the token's form open.
  EXPECT_GE(laptopToken.size(), 40u);
  EXPECT_EQ(registry(laptop_), registryText(laptopToken, {}));

  writeFile(laptop_.path() + "/.vimrc", "set number\n");
  RunResult run = vorly(laptop_, {"add", "-k", "vimrc", "-f", ".vimrc"});
  EXPECT_EQ(run.out, "Added vimrc (.vimrc)\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // add was given the relative path .vimrc and records it under ~. The same form reaches the
  // desktop as the default path, where ~ means another folder.
  EXPECT_EQ(registry(laptop_), registryText(laptopToken, {{"vimrc", "~/.vimrc"}}));

  loginOn(desktop_, "al@example.org", "first secret");
  std::string desktopToken = tokenOf(desktop_);
  // Each login makes a session of its own; ending one machine's session without the other's
  // depends on that.
  EXPECT_NE(desktopToken, laptopToken);
  run = vorly(desktop_, {"ls"});
  // The desktop has not registered the key yet, so the line shows no local path and the INFO line
  // follows.
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/.vimrc") + kNotRegisteredInfo);
  EXPECT_EQ(run.status, 0);

  // The empty line accepts the suggested path, ~/.vimrc.
  run = vorly(desktop_, {"update"}, "\n");
  EXPECT_EQ(run.out,
            "New file found: vimrc.\nEnter local path for the file (~/.vimrc): Vorly registry updated successfully.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(registry(desktop_), registryText(desktopToken, {{"vimrc", "~/.vimrc"}}));
  // update only records where the file belongs; the content arrives with the pull below.
  EXPECT_FALSE(testing_support::fileExists(desktop_.path() + "/.vimrc"));

  run = vorly(desktop_, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pulled vimrc.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(desktop_.path() + "/.vimrc"), "set number\n");
  run = vorly(desktop_, {"ls"});
  // Now that the key is registered here, the local path appears and the INFO line is gone.
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/.vimrc local: ~/.vimrc"));

  writeFile(desktop_.path() + "/.vimrc", "set number\nsyntax on\n");
  run = vorly(desktop_, {"push", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pushed vimrc.\n");
  EXPECT_EQ(run.status, 0);
  // The laptop needs no update first, as its own add registered the key.
  run = vorly(laptop_, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pulled vimrc.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(readFile(laptop_.path() + "/.vimrc"), "set number\nsyntax on\n");

  askForReset(laptop_, "al@example.org");
  std::string resetToken = resetTokenFor("al@example.org");
  ASSERT_NE(resetToken, "");
  // With -t the token stands in for the current password, which is not asked for. Both answers are
  // secrets and leave only their prompts in the transcript.
  TerminalResult reset = typed(laptop_, {"change-password", "-t"},
                               {{"Paste reset token from your email: ", resetToken, true},
                                {"Enter new password: ", "second secret", true}});
  EXPECT_EQ(reset.status, 0);
  EXPECT_EQ(reset.transcript,
            "Paste reset token from your email: \r\nEnter new password: \r\n"
            "Password reset successful. If you now need to login run 'vorly login'.\r\n");
  // A reset ends every session, and the old password is gone.
  expectLoggedOut(laptop_);
  expectLoggedOut(desktop_);
  TerminalResult oldPassword = typeCredentials(laptop_, "login", "al@example.org", "first secret");
  EXPECT_EQ(oldPassword.status, 1);
  EXPECT_TRUE(endsWith(oldPassword.transcript, "Enter Password: \r\nLogin error: Wrong email or password.\r\n"))
      << oldPassword.transcript;

  loginOn(laptop_, "al@example.org", "second secret");
  run = vorly(laptop_, {"ls"});
  // The reset ended the laptop's session but left its registry entries, so the local path is back
  // right after the login.
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/.vimrc local: ~/.vimrc"));

  run = vorly(laptop_, {"logout"});
  EXPECT_EQ(run.out, "Logout successful.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  // Logout empties the token and keeps the path, so a later login can go on with the same files.
  EXPECT_EQ(registry(laptop_), registryText("", {{"vimrc", "~/.vimrc"}}));
  expectLoggedOut(laptop_);
  // No secret ever reached a terminal or the service's log (all of it, once
  // the service has stopped).
  EXPECT_EQ(stopService(SIGTERM), 0);
  // With an empty log the searches below would pass without proving anything.
  EXPECT_NE(serviceLog(), "");
  // The reset token belongs in this list because whoever holds it can set a new password.
  for (const std::string& secret : {std::string("first secret"), std::string("second secret"), resetToken}) {
    EXPECT_EQ(registered.transcript.find(secret), std::string::npos);
    EXPECT_EQ(reset.transcript.find(secret), std::string::npos);
    EXPECT_EQ(serviceLog().find(secret), std::string::npos);
  }
}

TEST_F(EndToEndTest, OneAccountCannotReachAnothersFiles) {
  // References, not copies: both names work on the fixture's own home folders.
  TempDir& al = laptop_;
  TempDir& bo = desktop_;
  registerOn(al, "al@example.org", "al's secret");
  registerOn(bo, "bo@example.org", "bo's secret");
  writeFile(al.path() + "/vimrc", "al's vimrc");
  writeFile(al.path() + "/zshrc", "al's zshrc");
  ASSERT_EQ(vorly(al, {"add", "-k", "vimrc", "-f", "vimrc"}).status, 0);
  ASSERT_EQ(vorly(al, {"add", "-k", "zshrc", "-f", "zshrc"}).status, 0);

  RunResult run = vorly(bo, {"ls"});
  // The bare heading, without the INFO line: al's files are neither listed for bo nor hinted at.
  EXPECT_EQ(run.out, kListHeading);
  EXPECT_EQ(run.status, 0);

  // Taken before the refused commands, to show that neither the pull nor the rm changed the
  // registry.
  std::string boRegistry = registry(bo);
  run = vorly(bo, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Pull failed: " + kNoSuchFile + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_FALSE(testing_support::fileExists(bo.path() + "/vimrc"));
  run = vorly(bo, {"rm", "-k", "zshrc"});
  EXPECT_EQ(run.err, "Removal failed: " + kNoSuchFile + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(bo), boRegistry);

  // A push needs the key in bo's registry; written by hand, it still reaches
  // only bo's own account, where there is no such file.
  writeFile(registryPath(bo), registryText(tokenOf(bo), {{"zshrc", "~/zshrc"}}));
  // The local file exists, so the push is refused for the key and not for want of something to
  // send.
  writeFile(bo.path() + "/zshrc", "bo's zshrc");
  run = vorly(bo, {"push", "-k", "zshrc"});
  EXPECT_EQ(run.err, "Push failed: " + kNoSuchFile + "\n");
  EXPECT_EQ(run.status, 1);

  // The same key in another account is another file.
  writeFile(bo.path() + "/vimrc", "bo's vimrc");
  run = vorly(bo, {"add", "-k", "vimrc", "-f", "vimrc"});
  EXPECT_EQ(run.out, "Added vimrc (vimrc)\n");
  EXPECT_EQ(run.status, 0);
  // The handwritten zshrc entry is still in bo's registry, yet the listing shows vimrc only: it
  // follows the files of the account, not the local entries.
  run = vorly(bo, {"ls"});
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/vimrc local: ~/vimrc"));
  run = vorly(al, {"ls"});
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/vimrc local: ~/vimrc") +
                         listed("zshrc", "default: ~/zshrc local: ~/zshrc"));
  // Pulls over al's own copies. Had bo's add replaced the content in al's account, the files would
  // now read differently.
  ASSERT_EQ(vorly(al, {"pull", "-k", "vimrc"}).status, 0);
  ASSERT_EQ(vorly(al, {"pull", "-k", "zshrc"}).status, 0);
  EXPECT_EQ(readFile(al.path() + "/vimrc"), "al's vimrc");
  EXPECT_EQ(readFile(al.path() + "/zshrc"), "al's zshrc");

  // Removing bo's vimrc leaves al's.
  run = vorly(bo, {"rm", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Removed vimrc.\n");
  EXPECT_EQ(vorly(al, {"pull", "-k", "vimrc"}).status, 0);
  EXPECT_EQ(readFile(al.path() + "/vimrc"), "al's vimrc");

  // Nor can bo take al's address, in any letter case.
  TempDir third;
  // Uses a fresh home, so that the last check can show that a refused registration leaves no
  // registry behind.
  TerminalResult taken = typeCredentials(third, "register", "AL@Example.ORG", "another secret");
  EXPECT_EQ(taken.status, 1);
  EXPECT_TRUE(endsWith(taken.transcript, "Registration error: An account with this email address already exists.\r\n"))
      << taken.transcript;
  EXPECT_FALSE(testing_support::fileExists(registryPath(third)));
}

TEST_F(EndToEndTest, LogoutAndPasswordChangesEndTheRightSessions) {
  TempDir& a = laptop_;
  TempDir& b = desktop_;
  TempDir c;
  // Three sessions of one account: the registration opens the first, the two logins open the
  // others.
  registerOn(a, "al@example.org", "password one");
  loginOn(b, "al@example.org", "password one");
  loginOn(c, "al@example.org", "password one");

  // -o: the others end, this one stays, and its registry is not written.
  std::string before = registry(a);
  RunResult run = vorly(a, {"logout", "-o"});
  EXPECT_EQ(run.out, "Logout successful.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(registry(a), before);
  // The registry is unchanged, so this run sends the same token as before and shows that the
  // service still accepts it.
  expectLoggedIn(a);
  expectLoggedOut(b);
  expectLoggedOut(c);

  // -a: every session, this one too.
  loginOn(b, "al@example.org", "password one");
  loginOn(c, "al@example.org", "password one");
  run = vorly(b, {"logout", "-a"});
  EXPECT_EQ(run.out, "Logout successful.\n");
  EXPECT_EQ(run.status, 0);
  // Only the machine that ran the command has its token emptied. The other two still send theirs
  // and are refused by the service.
  EXPECT_EQ(registry(b), registryText("", {}));
  expectLoggedOut(a);
  expectLoggedOut(b);
  expectLoggedOut(c);

  // A password change keeps the session that made it and ends the others.
  loginOn(a, "al@example.org", "password one");
  loginOn(b, "al@example.org", "password one");
  // Without -t the command relies on the session and asks for the current password.
  TerminalResult changed = typed(a, {"change-password"},
                                 {{"Enter current password: ", "password one", true},
                                  {"Enter new password: ", "password two", true}});
  EXPECT_EQ(changed.status, 0);
  EXPECT_EQ(changed.transcript, "Enter current password: \r\nEnter new password: \r\nPassword change successful.\r\n");
  expectLoggedIn(a);
  expectLoggedOut(b);
  TerminalResult old = typeCredentials(b, "login", "al@example.org", "password one");
  EXPECT_EQ(old.status, 1);
  EXPECT_TRUE(endsWith(old.transcript, "Login error: Wrong email or password.\r\n")) << old.transcript;
  loginOn(b, "al@example.org", "password two");

  // A reset ends every session; its token works once.
  askForReset(c, "al@example.org");
  std::string token = resetTokenFor("al@example.org");
  ASSERT_NE(token, "");
  // Kept in a variable because exactly the same answers are typed twice.
  std::vector<TerminalAnswer> resetAnswers = {{"Paste reset token from your email: ", token, true},
                                              {"Enter new password: ", "password three", true}};
  // This machine was logged out by -a above and has not logged in since, so a reset needs no
  // session.
  TerminalResult reset = typed(c, {"change-password", "-t"}, resetAnswers);
  EXPECT_EQ(reset.status, 0) << reset.transcript;
  expectLoggedOut(a);
  expectLoggedOut(b);
  TerminalResult again = typed(c, {"change-password", "-t"}, resetAnswers);
  EXPECT_EQ(again.status, 1);
  // The transcript must end with the full stop: unlike the login errors, this message is expected
  // without a line end.
  EXPECT_TRUE(endsWith(again.transcript,
                       "Account update error: 401 Unauthorized. This reset token is not valid: it is wrong, used up "
                       "or older than one hour. Please ask for a new one with 'vorly reset-password'."))
      << again.transcript;
  loginOn(a, "al@example.org", "password three");
  expectLoggedIn(a);
}

// Runs the service with a limit of 1024 bytes, small enough to test from both sides and named "1
// KiB" in its refusals.
class SmallUploadTest : public EndToEndTest {
 protected:
  SmallUploadTest() : EndToEndTest(std::vector<std::string>{"--max-upload", "1024"}) {}
};

TEST_F(SmallUploadTest, AnOversizedUploadIsRefusedAndChangesNothing) {
  registerOn(laptop_, "al@example.org", "al's secret");
  const std::string tooLarge =
      "413 Content Too Large. The file is too large: this service accepts at most 1 KiB.";
  // 1025 bytes, one more than the limit.
  writeFile(laptop_.path() + "/big", std::string(1025, 'b'));
  std::string before = registry(laptop_);
  RunResult run = vorly(laptop_, {"add", "-k", "big", "-f", "big"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Add failed: " + tooLarge + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(laptop_), before);

  // Exactly the limit is accepted; a push that grows past it is refused and
  // the account keeps the last accepted content.
  writeFile(laptop_.path() + "/fits", std::string(1024, 'f'));
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "fits", "-f", "fits"}).status, 0);
  // Taken again, because the accepted add has changed the registry since the first copy.
  before = registry(laptop_);
  writeFile(laptop_.path() + "/fits", std::string(4096, 'g'));
  run = vorly(laptop_, {"push", "-k", "fits"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Push failed: " + tooLarge + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(laptop_), before);
  // Shows fits alone: the refused add of big left nothing in the account either.
  run = vorly(laptop_, {"ls"});
  EXPECT_EQ(run.out, kListHeading + listed("fits", "default: ~/fits local: ~/fits"));
  // The local file holds 4096 bytes of 'g' at this point, so finding 1024 bytes of 'f' afterwards
  // proves that they came from the account.
  ASSERT_EQ(vorly(laptop_, {"pull", "-k", "fits"}).status, 0);
  EXPECT_EQ(readFile(laptop_.path() + "/fits"), std::string(1024, 'f'));
}

// An upload far larger than the limit: the service refuses it from its head
// and closes, and the client still reports the refusal, not the broken pipe.
TEST_F(SmallUploadTest, ARefusalWhileSendingAHugeFileIsReportedAsTheServiceGaveIt) {
  registerOn(laptop_, "al@example.org", "al's secret");
  const std::string tooLarge =
      "413 Content Too Large. The file is too large: this service accepts at most 1 KiB.";
  // 32 << 20 is 33554432 bytes, 32768 times the limit, so that the client is still sending when
  // the refusal comes.
  writeFile(laptop_.path() + "/huge", std::string(32 << 20, 'h'));
  std::string before = registry(laptop_);
  RunResult run = vorly(laptop_, {"add", "-k", "huge", "-f", "huge"});
  EXPECT_EQ(run.err, "Add failed: " + tooLarge + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(laptop_), before);

  writeFile(laptop_.path() + "/small", "small");
  // A push needs a registered key, so the file is first added with 5 bytes and then grows.
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "small", "-f", "small"}).status, 0);
  writeFile(laptop_.path() + "/small", std::string(32 << 20, 's'));
  run = vorly(laptop_, {"push", "-k", "small"});
  EXPECT_EQ(run.err, "Push failed: " + tooLarge + "\n");
  EXPECT_EQ(run.status, 1);
}

// Sets the limits so low that two files and two wrong passwords are enough to reach them, and
// turns registration off.
class ClosedServiceTest : public EndToEndTest {
 protected:
  ClosedServiceTest()
      : EndToEndTest(std::vector<std::string>{"--registration", "closed", "--max-files", "1",
                                              "--failures-per-pair", "2"}) {}
};

TEST_F(ClosedServiceTest, TheOperatorMakesAccountsAndUsersSeeTheLimits) {
  TerminalResult refused = typeCredentials(laptop_, "register", "al@example.org", "al's secret");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(endsWith(refused.transcript,
                       "Registration error: Registration is closed on this service. "
                       "Ask its operator for an account.\r\n"))
      << refused.transcript;
  EXPECT_FALSE(testing_support::fileExists(registryPath(laptop_)));

  // Runs the server program a second time, on the data folder of the running service. The login
  // that follows shows that the service sees the new account without a restart. The password is
  // given as a line of input.
  server_testing::ServerProcess added({"add-account", "al@example.org", "--data", dataDir()}, {},
                                      "al's secret\n");
  ASSERT_EQ(added.wait(), 0) << added.err;
  loginOn(laptop_, "al@example.org", "al's secret");

  writeFile(laptop_.path() + "/one", "1");
  writeFile(laptop_.path() + "/two", "2");
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "one", "-f", "one"}).status, 0);
  std::string before = registry(laptop_);
  // The account already holds its one permitted file, so the second add must fail and leave the
  // registry as it was.
  RunResult run = vorly(laptop_, {"add", "-k", "two", "-f", "two"});
  EXPECT_EQ(run.err,
            "Add failed: 507 Insufficient Storage. This account may hold at most 1 file. "
            "Please remove one with 'vorly rm' first.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(laptop_), before);

  // Two failures reach the limit of 2 set by the fixture. Each still has to fail as an ordinary
  // login.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(typeCredentials(desktop_, "login", "al@example.org", "wrong guess").status, 1);
  }
  // This time the password is right and is refused all the same: once the limit is reached, the
  // correct password does not help.
  TerminalResult locked = typeCredentials(desktop_, "login", "al@example.org", "al's secret");
  EXPECT_EQ(locked.status, 1);
  EXPECT_TRUE(endsWith(locked.transcript,
                       "Login error: Too many attempts. "
                       "Please wait 15 minutes and try again.\r\n"))
      << locked.transcript;
  // The lock concerns new logins; the session opened before it goes on working.
  expectLoggedIn(laptop_);
}

// Keys travel as a header and as one percent-encoded path segment; every
// byte of them must survive both ways.
TEST_F(EndToEndTest, KeysWithAnyCharactersRoundTrip) {
  // Chosen for what a URL path could do to them: a slash would split the segment, ? and # would
  // end it, %2F must not turn into a slash, and the dot keys must not be resolved as folders. The
  // last key is longer than the listing's key column.
  const std::vector<std::string> keys = {
      "a/b",  "what?", "#hash", "100%",   "%2F",           "with spaces inside", "..", ".",
      "../x", "a/../b", "über", "日本語/ключ", "?#% / mixed", "a key that is longer than twenty bytes"};
  registerOn(laptop_, "al@example.org", "al's secret");
  loginOn(desktop_, "al@example.org", "al's secret");

  // The loop builds the expected listing, the prompts of update and the answers to them in one
  // pass. The keys are not in alphabetical order, so listing and prompts must follow the order of
  // adding.
  std::string listing = kListHeading;
  std::string prompts;
  std::string answers;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    // The file names stay plain, so that the key is the only unusual part of a run.
    std::string file = "file" + std::to_string(i);
    writeFile(laptop_.path() + "/" + file, "content of " + keys[i]);
    RunResult run = vorly(laptop_, {"add", "-k", keys[i], "-f", file});
    EXPECT_EQ(run.out, "Added " + keys[i] + " (" + file + ")\n");
    EXPECT_EQ(run.err, "");
    listing += listed(keys[i], "default: ~/" + file + " local: ~/" + file);
    prompts += "New file found: " + keys[i] + ".\nEnter local path for the file (~/" + file + "): ";
    // Differs from the suggested path, so the registry check below can tell a typed answer from an
    // accepted default.
    answers += "~/got/" + file + "\n";
  }
  RunResult run = vorly(laptop_, {"ls"});
  EXPECT_EQ(run.out, listing);

  run = vorly(desktop_, {"update"}, answers);
  EXPECT_EQ(run.out, prompts + "Vorly registry updated successfully.\n");
  EXPECT_EQ(run.status, 0);
  auto recorded = nlohmann::json::parse(registry(desktop_), nullptr, false);
  ASSERT_FALSE(recorded.is_discarded());
  // Stops here on a wrong count, before the loop below reads the entries by index.
  ASSERT_EQ(recorded["configs"].size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(recorded["configs"][i]["key"], keys[i]);
    EXPECT_EQ(recorded["configs"][i]["path"], "~/got/file" + std::to_string(i));
  }

  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    // The test does not make the folder got; the client has to create it for the pulled file.
    std::string got = desktop_.path() + "/got/file" + std::to_string(i);
    run = vorly(desktop_, {"pull", "-k", keys[i]});
    EXPECT_EQ(run.out, "Pulled " + keys[i] + ".\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(got), "content of " + keys[i]);
    // New content, so that the pull on the laptop proves the push arrived and does not just find
    // the old text again.
    writeFile(got, "changed " + keys[i]);
    run = vorly(desktop_, {"push", "-k", keys[i]});
    EXPECT_EQ(run.out, "Pushed " + keys[i] + ".\n");
    run = vorly(laptop_, {"pull", "-k", keys[i]});
    EXPECT_EQ(run.out, "Pulled " + keys[i] + ".\n");
    EXPECT_EQ(readFile(laptop_.path() + "/file" + std::to_string(i)), "changed " + keys[i]);
  }

  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    run = vorly(desktop_, {"rm", "-k", key});
    EXPECT_EQ(run.out, "Removed " + key + ".\n");
    EXPECT_EQ(run.err, "");
    // The laptop added this key itself and has run no rm, so the refusal comes from the service.
    run = vorly(laptop_, {"pull", "-k", key});
    EXPECT_EQ(run.err, "Pull failed: " + kNoSuchFile + "\n");
  }
  // rm also took the entries out of the desktop's registry, down to an empty list, and kept the
  // token.
  EXPECT_EQ(registry(desktop_), registryText(tokenOf(desktop_), {}));
  run = vorly(laptop_, {"ls"});
  EXPECT_EQ(run.out, kListHeading);
}

// Keys that the service cannot keep as they are: refused with a reason, and
// nothing is registered.
TEST_F(EndToEndTest, KeysTheServiceCannotKeepAreRefused) {
  registerOn(laptop_, "al@example.org", "al's secret");
  // A good file, so that only the key can be the cause of a refusal.
  writeFile(laptop_.path() + "/file", "content");
  struct Case {
    std::string key;
    std::string reason;
  };
  // The bytes ff and fe never occur in UTF-8, and c3 opens a two-byte character that is cut off
  // here. The tab is valid UTF-8 but a control character, and 256 bytes is one more than the
  // limit.
  const Case cases[] = {
      {"\xff\xfe", "400 Bad Request. The key must be valid UTF-8 text."},
      {"caf\xc3", "400 Bad Request. The key must be valid UTF-8 text."},
      {"tab\there", "400 Bad Request. The key must not contain control characters."},
      {std::string(256, 'k'), "400 Bad Request. The key must be 1 to 255 bytes long."},
  };
  // One copy serves all the cases, since none of them may change the registry.
  std::string before = registry(laptop_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    RunResult run = vorly(laptop_, {"add", "-k", c.key, "-f", "file"});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Add failed: " + c.reason + "\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(registry(laptop_), before);
  }
  RunResult run = vorly(laptop_, {"ls"});
  EXPECT_EQ(run.out, kListHeading);
}

// Every byte value, CRLF line ends and a few MiB, unchanged both ways.
TEST_F(EndToEndTest, BinaryContentIsByteExact) {
  std::string content;
  // The second round puts the byte 00 right after ff.
  for (int round = 0; round < 2; ++round) {
    for (int byte = 0; byte < 256; ++byte) content += static_cast<char>(byte);
  }
  content += "line\r\nline\n\r\n\r";
  // Built with a count, since a literal with zero bytes would end at the first one. Code that
  // treats the content as a C string would cut it off here.
  content += std::string(1000, '\0');
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(42);
  // The extra 17 bytes keep the length off round block sizes. With the parts before it, 512 + 14 +
  // 1000 bytes, the content is 3147271 bytes long.
  std::string noise(3 * 1024 * 1024 + 17, '\0');
  for (char& c : noise) c = static_cast<char>(random() & 0xff);
  content += noise;
  // The same length in reverse order: on the way back only the bytes can show that the new content
  // arrived.
  std::string changed(content.rbegin(), content.rend());

  registerOn(laptop_, "al@example.org", "al's secret");
  loginOn(desktop_, "al@example.org", "al's secret");
  writeFile(laptop_.path() + "/blob.bin", content);
  writeFile(laptop_.path() + "/empty", "");
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "blob", "-f", "blob.bin"}).status, 0);
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "empty", "-f", "empty"}).status, 0);

  // One empty line for each of the two new files, accepting both suggested paths.
  RunResult run = vorly(desktop_, {"update"}, "\n\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(vorly(desktop_, {"pull", "-k", "blob"}).status, 0);
  ASSERT_EQ(vorly(desktop_, {"pull", "-k", "empty"}).status, 0);
  std::string pulled = readFile(desktop_.path() + "/blob.bin");
  // The size is compared on its own to show cut content, and the bytes with EXPECT_TRUE, so that a
  // failure does not print megabytes.
  EXPECT_EQ(pulled.size(), content.size());
  EXPECT_TRUE(pulled == content);
  // Tells an empty file that was pulled from one that was never written.
  EXPECT_TRUE(testing_support::fileExists(desktop_.path() + "/empty"));
  EXPECT_EQ(readFile(desktop_.path() + "/empty"), "");

  writeFile(desktop_.path() + "/blob.bin", changed);
  ASSERT_EQ(vorly(desktop_, {"push", "-k", "blob"}).status, 0);
  ASSERT_EQ(vorly(laptop_, {"pull", "-k", "blob"}).status, 0);
  pulled = readFile(laptop_.path() + "/blob.bin");
  EXPECT_EQ(pulled.size(), changed.size());
  EXPECT_TRUE(pulled == changed);
}

// Stopped and started again on the same data folder, the service still has
// every account, session, file and pending reset token.
TEST_F(EndToEndTest, ARestartedServiceLosesNothing) {
  registerOn(laptop_, "al@example.org", "al's secret");
  loginOn(desktop_, "al@example.org", "al's secret");
  writeFile(laptop_.path() + "/.vimrc", "one");
  ASSERT_EQ(vorly(laptop_, {"add", "-k", "vimrc", "-f", ".vimrc"}).status, 0);

  ASSERT_EQ(stopService(SIGTERM), 0) << serviceLog();
  // Meanwhile the client says it cannot reach the service and changes nothing.
  writeFile(laptop_.path() + "/.vimrc", "two");
  std::string before = registry(laptop_);
  RunResult run = vorly(laptop_, {"push", "-k", "vimrc"});
  EXPECT_EQ(run.out, "");
  // rfind from position 0 tests the beginning only. The rest of the message depends on how the
  // connection failed, so it is left open.
  EXPECT_EQ(run.err.rfind("Push failed: ", 0), 0u) << run.err;
  EXPECT_TRUE(endsWith(run.err, "\n"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(registry(laptop_), before);

  // The service may now listen on another port, which optionsFor picks up. Neither machine logs in
  // again, so the runs below work with sessions from before the stop.
  ASSERT_TRUE(startService()) << serviceLog();
  run = vorly(laptop_, {"push", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pushed vimrc.\n");
  run = vorly(desktop_, {"update"}, "\n");
  EXPECT_EQ(run.status, 0);
  run = vorly(desktop_, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pulled vimrc.\n");
  EXPECT_EQ(readFile(desktop_.path() + "/.vimrc"), "two");

  // Killed without warning right after acknowledging changes.
  writeFile(desktop_.path() + "/.zshrc", "zsh");
  ASSERT_EQ(vorly(desktop_, {"add", "-k", "zshrc", "-f", ".zshrc"}).status, 0);
  writeFile(desktop_.path() + "/.vimrc", "three");
  ASSERT_EQ(vorly(desktop_, {"push", "-k", "vimrc"}).status, 0);
  askForReset(laptop_, "al@example.org");
  std::string resetToken = resetTokenFor("al@example.org");
  ASSERT_NE(resetToken, "");
  // SIGKILL leaves the process no chance to write anything more, so what it has acknowledged must
  // be in the data folder already.
  ASSERT_EQ(stopService(SIGKILL), 128 + SIGKILL);

  ASSERT_TRUE(startService()) << serviceLog();
  run = vorly(laptop_, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pulled vimrc.\n");
  EXPECT_EQ(readFile(laptop_.path() + "/.vimrc"), "three");
  run = vorly(laptop_, {"ls"});
  // zshrc was added on the desktop, so the laptop knows only its default path and gets the INFO
  // line.
  EXPECT_EQ(run.out, kListHeading + listed("vimrc", "default: ~/.vimrc local: ~/.vimrc") +
                         listed("zshrc", "default: ~/.zshrc") + kNotRegisteredInfo);
  // The token was issued before the kill, so accepting it shows that pending resets survive too.
  TerminalResult reset = typed(laptop_, {"change-password", "-t"},
                               {{"Paste reset token from your email: ", resetToken, true},
                                {"Enter new password: ", "new secret", true}});
  EXPECT_EQ(reset.status, 0) << reset.transcript;
  expectLoggedOut(desktop_);
  loginOn(desktop_, "al@example.org", "new secret");
  expectLoggedIn(desktop_);
}

}  // namespace
