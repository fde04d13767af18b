// Black-box tests of the account commands: register, login, logout,
// change-password and reset-password, run as the built binary against a
// loopback HTTPS service that records what arrives on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RecordedRequest;
using testing_support::RunResult;
using testing_support::ScriptedAnswer;
using testing_support::TempDir;

// The registry file as vorly writes it, for a token and "configs" given as
// its JSON text ("[]", "null" or an indented array).
std::string registryText(const std::string& tokenJson, const std::string& configsJson) {
  // Tests compare the whole file with this text, so spacing counts, as does the missing line feed
  // after the last brace. The token comes as JSON, with its quotes and escapes already in place.
  return "{\n  \"accessToken\": " + tokenJson + ",\n  \"configs\": " + configsJson + "\n}";
}

// Indented as it stands inside the registry object, which is why the closing bracket has two
// spaces before it. Used both to write a registry and to check it afterwards, it shows that
// neither the entries nor their order changed.
const std::string kTwoFiles =
    "[\n"
    "    {\n      \"key\": \"zshrc\",\n      \"path\": \"~/.zshrc\"\n    },\n"
    "    {\n      \"key\": \"vimrc\",\n      \"path\": \"~/.vimrc\"\n    }\n"
    "  ]";

// Keeps the nanoseconds. If the file is missing the zeroed struct is returned, which differs from
// the date writeRegistry sets, so a deleted registry fails the comparison too.
struct timespec modificationTime(const std::string& path) {
  struct stat info {};
  stat(path.c_str(), &info);
  return info.st_mtim;
}

// GoogleTest builds a new fixture for each test, so each starts with its own home directory,
// service and refusing port. Within one test they are shared by all runs: requests add up, and a
// registry stays as the last run left it.
class AccountCommandsTest : public ::testing::Test {
 protected:
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") {
    return runAt(service_.baseUrl(), args, input);
  }
  // Only the URL differs between a live and a dead run. The service's certificate is passed either
  // way, so a transport error on the dead URL is not down to a missing certificate option.
  RunResult runAt(const std::string& url, const std::vector<std::string>& args,
                  const std::string& input = "") {
    testing_support::RunOptions options;
    options.home = home_.path();
    options.input = input;
    options.serviceUrl = url;
    options.certificateFile = service_.certificateFile();
    return testing_support::runVorly(args, options);
  }
  // A URL on loopback where no service answers.
  std::string deadUrl() const { return "https://localhost:" + std::to_string(deadPort_.port()); }

  std::string registryPath() const { return home_.path() + "/.vorly.json"; }
  bool registryExists() const { return testing_support::fileExists(registryPath()); }
  std::string registry() const { return testing_support::readFile(registryPath()); }
  // Writes the registry and dates it far back, so that any rewrite shows.
  void writeRegistry(const std::string& text) {
    testing_support::writeFile(registryPath(), text);
    chmod(registryPath().c_str(), 0600);
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // Has to come last, since writing the text sets the modification time to now.
    utimensat(AT_FDCWD, registryPath().c_str(), times, 0);
  }
  // Holds only after writeRegistry has dated the file. Comparing the text alone would miss a
  // command that writes the same bytes again; the date gives that away.
  void expectRegistryUntouched(const std::string& text) {
    EXPECT_EQ(registry(), text);
    struct timespec mtime = modificationTime(registryPath());
    EXPECT_EQ(mtime.tv_sec, 1000000000);
    EXPECT_EQ(mtime.tv_nsec, 0);
  }

  RecordedRequest onlyRequest() const { return testing_support::onlyRequest(service_); }

  TempDir home_;
  FakeService service_;
  testing_support::LoopbackPort deadPort_{/*listening=*/false};  // taken, refusing connections
};

// ---- register and login ----

struct CredentialCommand {
  // Passed as the first argument, and also used to name the test instances.
  std::string word;
  std::string target;
  std::string successLine;
  // Ends in a space, because the tests append the error text directly.
  std::string failurePrefix;
  std::string method;  // as the transport error names it
};

// The two commands differ just in these values, so each TEST_P below runs once for each row.
const CredentialCommand kCredentialCommands[] = {
    {"register", "/accounts", "Registration successful.\n", "Registration error: ", "Post"},
    {"login", "/tokens", "Login successful.\n", "Login error: ", "Post"},
};

// GoogleTest finds this by argument-dependent lookup; without it a failing test would print the
// parameter as raw bytes.
void PrintTo(const CredentialCommand& command, std::ostream* os) { *os << command.word; }

class CredentialsTest : public AccountCommandsTest,
                        public ::testing::WithParamInterface<CredentialCommand> {};

// Names the instances by command instead of by index. A test name may hold only letters, digits
// and underscores, which both words satisfy.
INSTANTIATE_TEST_SUITE_P(Commands, CredentialsTest, ::testing::ValuesIn(kCredentialCommands),
                         [](const auto& info) { return info.param.word; });

// Piped input is not echoed, so the second prompt follows the first on the same line. The line
// feed at the end comes from the program, after the hidden prompt.
const std::string kPrompts = "Enter Email: Enter Password: \n";

TEST_P(CredentialsTest, PipedInputSendsFirstLineTrimmedAndEmptyPassword) {
  // Only the blanks around the first line may go. The second line must not turn up as the
  // password: without a terminal the hidden prompt yields an empty one.
  RunResult result = run({GetParam().word}, " \t a&b<c>@example.org  \nsecond line\n");

  EXPECT_EQ(result.out, kPrompts + GetParam().successLine);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, GetParam().target);
  EXPECT_EQ(request.body, R"({"email":"a\u0026b\u003cc\u003e@example.org","password":""})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.headerCount("Content-Type"), 1);
  EXPECT_EQ(request.headerCount("Authorization"), 0);
}

TEST_P(CredentialsTest, EmptyInputStillSendsTheRequest) {
  // End of input at the first prompt counts as an empty address, not as an error; judging it is
  // left to the service.
  RunResult result = run({GetParam().word}, "");

  EXPECT_EQ(result.out, kPrompts + GetParam().successLine);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(onlyRequest().body, R"({"email":"","password":""})");
}

TEST_P(CredentialsTest, ArgumentsAreIgnored) {
  // Even -h brings up no help text, and an unknown switch is no usage error: the command runs as
  // if it stood alone.
  RunResult result = run({GetParam().word, "-h", "-x"}, "al@example.org\n");

  EXPECT_EQ(result.out, kPrompts + GetParam().successLine);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(onlyRequest().target, GetParam().target);
}

TEST_P(CredentialsTest, WithoutRegistryCreatesItWithWholeBodyAsToken) {
  // In this ordinary literal \t and \n are a real tab and line feed, while the raw string in the
  // expectation below holds their JSON escapes.
  service_.answerAlways({200, "", {}, " tok&en\t42 \n"});
  ASSERT_FALSE(registryExists());

  RunResult result = run({GetParam().word}, "al@example.org\n");

  EXPECT_EQ(result.status, 0);
  // The blanks and the line feed around the token survive, so the body is not trimmed the way the
  // typed address is.
  EXPECT_EQ(registry(), registryText(R"(" tok\u0026en\t42 \n")", "[]"));
  struct stat info {};
  ASSERT_EQ(stat(registryPath().c_str(), &info), 0);
  // The file holds the token, so group and others get no access to it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The token is stored, never shown.
  EXPECT_EQ(result.out.find("tok"), std::string::npos);
  EXPECT_EQ(result.err.find("tok"), std::string::npos);
}

TEST_P(CredentialsTest, EmptySuccessfulBodyStoresEmptyToken) {
  writeRegistry(registryText(R"("old")", kTwoFiles));

  // No answer is scripted, so the service gives its default one. An empty token is stored like any
  // other, and the old one must not outlive the successful login.
  RunResult result = run({GetParam().word}, "al@example.org\n");

  EXPECT_EQ(result.out, kPrompts + GetParam().successLine);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(registry(), registryText(R"("")", kTwoFiles));
}

TEST_P(CredentialsTest, ReplacesTokenAndKeepsTrackedFilesInOrder) {
  writeRegistry(registryText(R"("old-token")", kTwoFiles));
  service_.answerAlways({200, "", {}, "new-token"});

  RunResult result = run({GetParam().word}, "other@example.org\n");

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(registry(), registryText(R"("new-token")", kTwoFiles));
  // The registry is read only after the answer: the old token never goes out.
  EXPECT_EQ(onlyRequest().headerCount("Authorization"), 0);
}

struct RefusalCase {
  int status;
  // Sent with the status but absent from the expected error: these two commands show the body
  // alone, unlike logout.
  std::string reason;
  std::string body;
  std::string text;  // the error text after the failure prefix
};

TEST_P(CredentialsTest, RefusalShowsBodyAloneAndStoresNothing) {
  // Success means 200 and nothing else, which is why 201 stands among the refusals. The body is
  // not trimmed either: "account exists\n" ends in two line feeds on stderr, and an empty body
  // leaves just the prefix and one line feed.
  const RefusalCase kCases[] = {
      {401, "", "invalid email or password", "invalid email or password"},
      {409, "Conflict", "account exists\n", "account exists\n"},
      {201, "", "created", "created"},
      {500, "", "", ""},
  };
  const std::string before = registryText(R"("kept")", kTwoFiles);
  for (const RefusalCase& c : kCases) {
    SCOPED_TRACE(c.status);
    // Written anew for each case, so that a case that does change the file cannot make the
    // following ones fail.
    writeRegistry(before);
    service_.answerAlways({c.status, c.reason, {}, c.body});

    RunResult result = run({GetParam().word}, "al@example.org\n");

    EXPECT_EQ(result.out, kPrompts);
    EXPECT_EQ(result.err, GetParam().failurePrefix + c.text + "\n");
    EXPECT_EQ(result.status, 1);
    expectRegistryUntouched(before);
  }
}

TEST_P(CredentialsTest, RefusalWithoutRegistryCreatesNone) {
  // A refusal must not leave an empty registry behind as a side effect.
  service_.answerAlways({403, "", {}, "no"});

  RunResult result = run({GetParam().word}, "al@example.org\n");

  EXPECT_EQ(result.err, GetParam().failurePrefix + "no\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(registryExists());
}

TEST_P(CredentialsTest, NoServiceListeningGivesTransportError) {
  RunResult result = runAt(deadUrl(), {GetParam().word}, "al@example.org\n");

  EXPECT_EQ(result.out, kPrompts);
  // The cause after the colon depends on the system, so only the part up to it is compared: the
  // method, then the full URL in quotes.
  const std::string start =
      GetParam().failurePrefix + GetParam().method + " \"" + deadUrl() + GetParam().target + "\": ";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  // One character more than the prefix would be the line feed alone, so the text has to be longer
  // than that.
  EXPECT_GT(result.err.size(), start.size() + 1) << "the cause is missing";
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(registryExists());
}

TEST_P(CredentialsTest, RegistryThatCannotBeWrittenEndsWithStatus2AndNoSuccessLine) {
  service_.answerAlways({200, "", {}, "new-token"});
  // The parent directory is missing as well, so the registry cannot be created there.
  const std::string missingHome = home_.path() + "/no/such/home";
  testing_support::RunOptions options;
  options.home = home_.path();
  options.input = "al@example.org\n";
  options.serviceUrl = service_.baseUrl();
  options.certificateFile = service_.certificateFile();
  options.environment = {"HOME=" + missingHome};

  RunResult result = testing_support::runVorly({GetParam().word}, options);

  // The request had already gone out when writing failed: the service has accepted it, yet the
  // command must not claim success.
  EXPECT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(result.out, kPrompts);
  EXPECT_EQ(result.err, "open " + missingHome + "/.vorly.json: no such file or directory\n");
  // Status 2 sets a failed write apart from refusals, transport errors and a corrupt registry,
  // which end with 1.
  EXPECT_EQ(result.status, 2);
}

TEST_P(CredentialsTest, CorruptRegistryAfterSuccessStoresNothing) {
  // This is well-formed JSON; what makes it corrupt is a number where the token should be a
  // string.
  const std::string corrupt = "{\"accessToken\": 42}";
  writeRegistry(corrupt);
  service_.answerAlways({200, "", {}, "new-token"});

  RunResult result = run({GetParam().word}, "al@example.org\n");

  EXPECT_EQ(service_.requests().size(), 1u);  // sent before the registry is read
  EXPECT_EQ(result.out, kPrompts);
  EXPECT_EQ(result.err, "Unable to read config file. May be corrupted.\n");
  EXPECT_EQ(result.status, 1);
  // The new token is lost rather than written over a file that could not be understood, since that
  // would drop whatever it tracks.
  expectRegistryUntouched(corrupt);
}

// A token is kept whole, so one that ends in a line feed is stored as it came;
// it can never go out as a header value, so every command that sends it fails
// before anything is sent, without showing it, and leaves the registry as it is.
TEST_F(AccountCommandsTest, TokenWithLineFeedIsStoredAndRefusedByEveryAuthenticatedCommand) {
  writeRegistry(registryText(R"("old")", kTwoFiles));
  // The file that the key "vimrc" points to: push and add have something to read, and pull has
  // something it could wrongly overwrite.
  testing_support::writeFile(home_.path() + "/.vimrc", "set number\n");
  service_.answerAlways({200, "", {}, "secret-tok\n"});
  ASSERT_EQ(run({"login"}, "al@example.org\n").status, 0);
  const std::string stored = registryText(R"("secret-tok\n")", kTwoFiles);
  // An assertion, because the cases below mean nothing unless the token was stored with its line
  // feed.
  ASSERT_EQ(registry(), stored);
  writeRegistry(stored);  // dated back, so that a rewrite would show

  struct Case {
    std::vector<std::string> args;
    // `suffix` is what follows the message: a line feed, or nothing for change-password, which
    // ends its errors without one.
    std::string prefix, method, path, suffix;
  };
  const Case kCases[] = {
      {{"logout"}, "Logout error: ", "Delete", "/tokens", "\n"},
      {{"logout", "-o"}, "Logout error: ", "Delete", "/tokens/others", "\n"},
      {{"change-password"}, "Account update error: ", "Put", "/accounts/password", ""},
      {{"add", "-k", "new", "-f", ".vimrc"}, "Add failed: ", "Post", "/files", "\n"},
      {{"rm", "-k", "vimrc"}, "Removal failed: ", "Delete", "/files/vimrc", "\n"},
      {{"push", "-k", "vimrc"}, "Push failed: ", "Put", "/files/vimrc", "\n"},
      {{"pull", "-k", "vimrc"}, "Pull failed: ", "Get", "/files/vimrc", "\n"},
      {{"update"}, "Update failed: ", "Get", "/files", "\n"},
      {{"ls"}, "List failed: ", "Get", "/files", "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[0] + " " + c.path);
    RunResult result = run(c.args, "answer\n");

    // The message names the header but not its value, which would give the token away.
    EXPECT_EQ(result.err, c.prefix + c.method + " \"" + service_.baseUrl() + c.path +
                              "\": invalid header field value for \"Authorization\"" + c.suffix);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out.find("secret-tok"), std::string::npos);
    expectRegistryUntouched(stored);
  }
  // Counted once after the loop, so a request from any of the nine commands would show here.
  EXPECT_EQ(service_.requests().size(), 1u);  // the login alone
  EXPECT_EQ(testing_support::readFile(home_.path() + "/.vimrc"), "set number\n");
}

// ---- logout ----

struct LogoutCase {
  std::vector<std::string> args;
  std::string target;
  bool endsThisSession;  // whether the token is removed from the registry
};

// One and two dashes mean the same, "=false" turns a switch off again, and the first operand ends
// the options: in "logout now -a" the -a is ignored and just this session ends. An operand after
// -o changes nothing.
const LogoutCase kLogoutCases[] = {
    {{"logout"}, "/tokens", true},
    {{"logout", "-a"}, "/tokens/all", true},
    {{"logout", "--a=true"}, "/tokens/all", true},
    {{"logout", "-a=false"}, "/tokens", true},
    {{"logout", "now", "-a"}, "/tokens", true},  // the operand ends the options
    {{"logout", "-o"}, "/tokens/others", false},
    {{"logout", "-o", "extra"}, "/tokens/others", false},
};

TEST_F(AccountCommandsTest, LogoutSendsScopeAndEmptiesTokenUnlessOthers) {
  const std::string before = registryText(R"("tok&1")", kTwoFiles);
  for (const LogoutCase& c : kLogoutCases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "no switch");
    writeRegistry(before);
    // The service keeps its requests from earlier cases, so each case is measured against the
    // count before its run.
    const size_t sent = service_.requests().size();

    RunResult result = run(c.args);

    EXPECT_EQ(result.out, "Logout successful.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    std::vector<RecordedRequest> requests = service_.requests();
    // Stops here if nothing arrived, as back() on an empty vector is undefined.
    ASSERT_EQ(requests.size(), sent + 1);
    const RecordedRequest& request = requests.back();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, c.target);
    // The token is the whole header value, with no scheme word before it and without JSON escapes.
    EXPECT_EQ(request.header("Authorization"), "tok&1");
    EXPECT_EQ(request.headerCount("Authorization"), 1);
    EXPECT_EQ(request.headerCount("Content-Type"), 0);
    EXPECT_EQ(request.body, "");
    if (c.endsThisSession) {
      EXPECT_EQ(registry(), registryText(R"("")", kTwoFiles));
    } else {
      // The other sessions end but this one goes on, so the file is not even rewritten with the
      // same token.
      expectRegistryUntouched(before);
    }
  }
}

TEST_F(AccountCommandsTest, LogoutWithoutRegistrySendsEmptyToken) {
  // A missing registry counts as an empty one: the request still carries an Authorization header,
  // and success then creates the file with an empty token and no tracked files.
  RunResult result = run({"logout"});

  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.headerCount("Authorization"), 1);
  EXPECT_EQ(request.header("Authorization"), "");
  EXPECT_EQ(registry(), registryText(R"("")", "[]"));
}

TEST_F(AccountCommandsTest, FailedLogoutLeavesRegistryUntouched) {
  struct Case {
    std::vector<std::string> args;
    ScriptedAnswer answer;
    std::string err;
  };
  // Here 204 is a failure too. The error gives the status, the reason and the body; where the
  // service sends no reason the standard phrase stands in, while a reason of its own, such as
  // "Broken", is shown as sent. The ". " stays even when no body follows.
  const Case kCases[] = {
      {{"logout"}, {401, "", {}, "token unknown"}, "Logout error: 401 Unauthorized. token unknown\n"},
      {{"logout", "-a"}, {500, "Broken", {}, ""}, "Logout error: 500 Broken. \n"},
      {{"logout", "-o"}, {204, "", {}, ""}, "Logout error: 204 No Content. \n"},
  };
  const std::string before = registryText(R"("tok")", kTwoFiles);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.err);
    writeRegistry(before);
    service_.answerAlways(c.answer);

    RunResult result = run(c.args);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, 1);
    expectRegistryUntouched(before);
  }
}

TEST_F(AccountCommandsTest, LogoutWithNoServiceLeavesRegistryUntouched) {
  const std::string before = registryText(R"("tok")", kTwoFiles);
  writeRegistry(before);

  // With no answer it is unknown whether the sessions ended, so the token has to stay.
  RunResult result = runAt(deadUrl(), {"logout", "-a"});

  const std::string start = "Logout error: Delete \"" + deadUrl() + "/tokens/all\": ";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  EXPECT_EQ(result.err.back(), '\n');
  EXPECT_EQ(result.status, 1);
  expectRegistryUntouched(before);
}

TEST_F(AccountCommandsTest, LogoutWithCorruptRegistrySendsNothing) {
  // Only the closing brace is missing. The token could still be read by eye, but it must not be
  // used.
  const std::string corrupt = "{\"accessToken\": \"tok\"";
  // The loop takes the list's element type from its first entry, so that one has to spell it out.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"logout"}, {"logout", "-a"}, {"logout", "-o"}}) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "no switch");
    writeRegistry(corrupt);

    RunResult result = run(args);

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Unable to read config file. May be corrupted.\n");
    EXPECT_EQ(result.status, 1);
    expectRegistryUntouched(corrupt);
  }
  // Logout needs the token before it can send, so the registry is read first, unlike in register
  // and login.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(AccountCommandsTest, LogoutWithBothSwitchesSendsNothing) {
  const std::string before = registryText(R"("tok")", kTwoFiles);
  // Both orders and both spellings, so that neither switch simply wins over the other.
  const std::vector<std::vector<std::string>> kCases = {{"logout", "-a", "-o"},
                                                        {"logout", "-o", "--a"}};
  for (const std::vector<std::string>& args : kCases) {
    SCOPED_TRACE(testing::PrintToString(args));
    writeRegistry(before);

    RunResult result = run(args);

    EXPECT_EQ(result.out, "");
    // This message ends without a line feed, unlike logout's other errors.
    EXPECT_EQ(result.err, "Specify either -a, -o, or neither.");
    EXPECT_EQ(result.status, 1);
    expectRegistryUntouched(before);
  }
  EXPECT_TRUE(service_.requests().empty());
}

// ---- change-password ----

TEST_F(AccountCommandsTest, ChangePasswordSendsBothPasswordsWithToken) {
  const std::string before = registryText(R"("tok")", kTwoFiles);
  writeRegistry(before);

  RunResult result = run({"change-password"}, "ignored\n");

  // Each hidden prompt is followed by a line feed from the program, even though nothing was typed.
  EXPECT_EQ(result.out,
            "Enter current password: \nEnter new password: \nPassword change successful.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/accounts/password");
  // Not a terminal: both hidden prompts give the empty text, sent unchecked.
  EXPECT_EQ(request.body, R"({"currentPassword":"","password":""})");
  EXPECT_EQ(request.header("Authorization"), "tok");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // Changing the password leaves the session as it is, so the token must stay and there is nothing
  // to write.
  expectRegistryUntouched(before);
}

TEST_F(AccountCommandsTest, ChangePasswordWithoutRegistrySendsEmptyTokenAndCreatesNone) {
  RunResult result = run({"change-password", "now", "-t"});  // the operand hides -t

  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  // This path shows that -t was not taken as a switch: with it the request would go to
  // "/accounts/password/tokens".
  EXPECT_EQ(request.target, "/accounts/password");
  EXPECT_EQ(request.headerCount("Authorization"), 1);
  EXPECT_EQ(request.header("Authorization"), "");
  // Unlike logout, this command has nothing to store, so a missing registry stays missing.
  EXPECT_FALSE(registryExists());
}

TEST_F(AccountCommandsTest, ChangePasswordWithTokenResetsWithoutRegistry) {
  // The switch turns the command into another request: a different path, the pasted token in the
  // body in place of the current password, and no Authorization header, so it works without being
  // logged in.
  RunResult result = run({"change-password", "-t"});

  EXPECT_EQ(result.out,
            "Paste reset token from your email: \nEnter new password: \n"
            "Password reset successful. If you now need to login run 'vorly login'.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/accounts/password/tokens");
  EXPECT_EQ(request.body, R"({"password":"","token":""})");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.headerCount("Authorization"), 0);
  EXPECT_FALSE(registryExists());
}

TEST_F(AccountCommandsTest, ChangePasswordWithTokenNeverReadsRegistry) {
  // Any attempt to parse this would fail, so a successful run shows that the registry was left
  // unread.
  const std::string corrupt = "not json at all";
  writeRegistry(corrupt);

  RunResult result = run({"change-password", "-t"});

  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(service_.requests().size(), 1u);
  expectRegistryUntouched(corrupt);
}

TEST_F(AccountCommandsTest, ChangePasswordWithCorruptRegistryAsksThenStops) {
  const std::string corrupt = "";
  writeRegistry(corrupt);

  RunResult result = run({"change-password"});

  // Both prompts appear before the error, so the registry is read only after the passwords have
  // been asked for, but still before anything is sent.
  EXPECT_EQ(result.out, "Enter current password: \nEnter new password: \n");
  EXPECT_EQ(result.err, "Unable to read config file. May be corrupted.\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_TRUE(service_.requests().empty());
  expectRegistryUntouched(corrupt);
}

TEST_F(AccountCommandsTest, ChangePasswordFailureHasNoLineFeed) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Both forms of the command share one failure prefix; just the prompts before it differ.
  const Case kCases[] = {
      {{"change-password"}, "Enter current password: \nEnter new password: \n"},
      {{"change-password", "-t"}, "Paste reset token from your email: \nEnter new password: \n"},
  };
  const std::string before = registryText(R"("tok")", "[]");
  service_.answerAlways({403, "", {}, "wrong password"});
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.size());
    writeRegistry(before);

    RunResult result = run(c.args);

    EXPECT_EQ(result.out, c.out);
    // Status, reason and body follow the same pattern as in logout's errors, but no line feed
    // closes the line.
    EXPECT_EQ(result.err, "Account update error: 403 Forbidden. wrong password");
    EXPECT_EQ(result.status, 1);
    expectRegistryUntouched(before);
  }
}

TEST_F(AccountCommandsTest, ChangePasswordWithNoServiceGivesTransportError) {
  RunResult result = runAt(deadUrl(), {"change-password", "-t"});

  const std::string start =
      "Account update error: Put \"" + deadUrl() + "/accounts/password/tokens\": ";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  // Transport errors lack the line feed too, so both kinds of failure end the same way in this
  // command.
  EXPECT_NE(result.err.back(), '\n');
  EXPECT_EQ(result.status, 1);
}

// ---- reset-password ----

TEST_F(AccountCommandsTest, ResetPasswordSendsTrimmedEmailAsPlainBody) {
  // The carriage return of a CRLF line goes with the blanks, the second line is not used, and -h
  // is ignored as in register and login.
  RunResult result = run({"reset-password", "-h"}, "  al&<x>@example.org \r\nrest\n");

  EXPECT_EQ(result.out,
            "Enter email address: If the account exists, instructions have been sent to the "
            "account-holder's email address.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 0);
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/accounts/password/tokens");
  // The address is the body itself, not JSON, so &, < and > go out unescaped and no Content-Type
  // is sent.
  EXPECT_EQ(request.body, "al&<x>@example.org");
  EXPECT_EQ(request.headerCount("Content-Type"), 0);
  EXPECT_EQ(request.headerCount("Authorization"), 0);
  // An Expect header would have the client wait for an interim answer before it sends the body.
  EXPECT_EQ(request.headerCount("Expect"), 0);
  EXPECT_FALSE(registryExists());
}

TEST_F(AccountCommandsTest, ResetPasswordSendsEmptyEmailAndNeverReadsRegistry) {
  // A JSON array that is cut off: a command that read it would stop with the corrupt-file error.
  const std::string corrupt = "[1, 2";
  writeRegistry(corrupt);

  RunResult result = run({"reset-password"});

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(onlyRequest().body, "");
  expectRegistryUntouched(corrupt);
}

TEST_F(AccountCommandsTest, ResetPasswordFailureHasNoLineFeed) {
  service_.answerAlways({404, "", {}, ""});

  RunResult result = run({"reset-password"}, "al@example.org\n");

  EXPECT_EQ(result.out, "Enter email address: ");
  // The ". " after the reason stays although no body follows it, and there is no line feed, as
  // with change-password.
  EXPECT_EQ(result.err, "Password reset error: 404 Not Found. ");
  EXPECT_EQ(result.status, 1);
  EXPECT_FALSE(registryExists());
}

TEST_F(AccountCommandsTest, ResetPasswordWithNoServiceGivesTransportError) {
  RunResult result = runAt(deadUrl(), {"reset-password"}, "al@example.org\n");

  // Only the text before the system's own cause is fixed. The method is spelled "Post" here, not
  // "POST" as on the wire.
  const std::string start =
      "Password reset error: Post \"" + deadUrl() + "/accounts/password/tokens\": ";
  EXPECT_EQ(result.err.substr(0, start.size()), start) << result.err;
  EXPECT_NE(result.err.back(), '\n');
  EXPECT_EQ(result.status, 1);
}

}  // namespace
