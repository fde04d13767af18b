// VORLY_SERVICE_URL: the choice of the service URL on values, and black-box
// runs of both the test build and the shipped vorly, which honour the
// override through the same code: an https:// URL takes every request, and
// anything else is refused before a request goes out.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/service_url.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"
#include "tests/support/strings.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RunResult;
using testing_support::TempDir;

// Both tests compare against this text in full, with the URL quoted back exactly as given, white
// space and line breaks included.
std::string refusal(const std::string& url) {
  return "VORLY_SERVICE_URL must be an https:// URL, such as https://vorly.example.org, not \"" + url + "\"";
}

TEST(ChooseServiceUrl, TakesAnHttpsOverrideAndRefusesTheRest) {
  struct Case {
    // A null pointer stands for a variable that is not set and "" for one set to nothing; the
    // table expects the built-in URL for both.
    const char* override;
    std::string expected;  // the URL chosen, or the refusal's text
    bool refused;
  };
  const std::string builtIn = "https://built.in:8443";
  const Case kCases[] = {
      {nullptr, builtIn, false},
      {"", builtIn, false},
      {"https://vorly.example.org", "https://vorly.example.org", false},
      {"https://vorly.example.org:9443", "https://vorly.example.org:9443", false},
      {"https://127.0.0.1:8443/vorly", "https://127.0.0.1:8443/vorly", false},
      {"https://[::1]:8443", "https://[::1]:8443", false},
      {"HTTPS://Vorly.Example.Org", "HTTPS://Vorly.Example.Org", false},
      // Request paths begin with "/": closing slashes would double it.
      {"https://vorly.example.org/", "https://vorly.example.org", false},
      {"https://vorly.example.org/base//", "https://vorly.example.org/base", false},
      {"http://vorly.example.org", refusal("http://vorly.example.org"), true},
      {"vorly.example.org", refusal("vorly.example.org"), true},
      {"ftp://vorly.example.org", refusal("ftp://vorly.example.org"), true},
      {"https:/vorly.example.org", refusal("https:/vorly.example.org"), true},
      {"https://", refusal("https://"), true},
      {"https:///files", refusal("https:///files"), true},
      {"https://:8443", refusal("https://:8443"), true},
      {" https://vorly.example.org", refusal(" https://vorly.example.org"), true},
      {"https://vorly.example.org ", refusal("https://vorly.example.org "), true},
      {"https://vorly.example.org\n", refusal("https://vorly.example.org\n"), true},
      {"https://vorly.example.org?x=1", refusal("https://vorly.example.org?x=1"), true},
      {"https://vorly.example.org#top", refusal("https://vorly.example.org#top"), true},
  };
  for (const Case& c : kCases) {
    // A null override has no text to quote, so the trace names that case in words.
    SCOPED_TRACE(c.override ? testing_support::quoted(c.override) : "not set");
    Result<std::string> chosen = api::chooseServiceUrl(c.override, builtIn);

    // Checked apart from the text, because the next line compares whichever string the result
    // holds, URL or refusal, with the same field.
    ASSERT_EQ(chosen.ok(), !c.refused);
    EXPECT_EQ(chosen.ok() ? chosen.value() : chosen.error().text, c.expected);
  }
}

// Both binaries, each with a built-in URL that leads nowhere useful: the test
// build's is unset, the shipped one's is its build-time default.
const std::vector<std::string>& binaries() {
  // Static, so that the returned reference stays valid after the call.
  static const std::vector<std::string> kBinaries = {testing_support::vorlyTestBinary(),
                                                      testing_support::vorlyShippedBinary()};
  return kBinaries;
}

// GoogleTest builds a new fixture for each test, so the home directory and the service's list of
// requests start out fresh.
class ServiceUrlTest : public ::testing::Test {
 protected:
  // Runs one command with `serviceUrl` as the override, whether or not it leads to service_. The
  // environment entry without "=" names a variable but gives it no value, which leaves the test
  // build's own URL unset.
  RunResult run(const std::string& binary, const std::string& serviceUrl,
                const std::vector<std::string>& args, const std::string& input = "") {
    return testing_support::runVorly(args, {.home = home_.path(),
                                            .input = input,
                                            .certificateFile = service_.certificateFile(),
                                            .environment = {"VORLY_TEST_SERVICE_URL",
                                                            "VORLY_SERVICE_URL=" + serviceUrl},
                                            .binary = binary});
  }
  std::string registryPath() const { return home_.path() + "/.vorly.json"; }

  TempDir home_;
  FakeService service_;
};

TEST_F(ServiceUrlTest, OverrideTakesEveryRequest) {
  for (const std::string& binary : binaries()) {
    SCOPED_TRACE(binary);
    // One service for each binary, so that requests() holds this binary's requests alone and the
    // indices below start at 0.
    FakeService service;
    service.answerAlways({.body = "token-1"});
    // The registry starts without a token, so the "token-1" found after login must come from the
    // service's answer.
    testing_support::writeFile(registryPath(), testing_support::registryText("", {}));
    // The fixture's run() would pass the certificate of service_, but these runs talk to the local
    // service, which has a self-signed certificate of its own.
    auto runWith = [&](const std::vector<std::string>& args, const std::string& input = "") {
      return testing_support::runVorly(args, {.home = home_.path(),
                                              .input = input,
                                              .certificateFile = service.certificateFile(),
                                              .environment = {"VORLY_TEST_SERVICE_URL",
                                                              "VORLY_SERVICE_URL=" + service.baseUrl() + "/"},
                                              .binary = binary});
    };

    // The input has an email line and no password line; login still succeeds, as the service gives
    // the same answer whatever it is sent.
    RunResult login = runWith({"login"}, "al@example.org\n");
    EXPECT_EQ(login.err, "");
    EXPECT_EQ(login.out, "Enter Email: Enter Password: \nLogin successful.\n");
    EXPECT_EQ(login.status, 0);
    EXPECT_EQ(testing_support::readFile(registryPath()), testing_support::registryText("token-1", {}));

    RunResult logout = runWith({"logout"});
    EXPECT_EQ(logout.err, "");
    EXPECT_EQ(logout.status, 0);

    std::vector<testing_support::RecordedRequest> requests = service.requests();
    // Stops the test on a wrong count, since the lines below index both requests.
    ASSERT_EQ(requests.size(), 2u);
    // The override ended in "/", so a slash left in place would show here as "//tokens".
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "POST /tokens");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "DELETE /tokens");
    // Login and logout are separate processes: the token reaches the second one through the
    // registry file.
    EXPECT_EQ(requests[1].header("Authorization"), "token-1");
  }
}

TEST_F(ServiceUrlTest, AnythingButHttpsIsRefusedBeforeARequest) {
  // A token and a "vimrc" entry are in place, so that push, pull and rm name a known key and the
  // URL is what stops them.
  const std::string registry = testing_support::registryText("token-1", {{"vimrc", "~/.vimrc"}});
  testing_support::writeFile(home_.path() + "/.vimrc", "set number\n");
  struct Case {
    std::vector<std::string> args;
    // Standard error must equal errPrefix, the refusal and errSuffix joined. The suffix is a field
    // because the reset-password message ends without a line break.
    std::string input, out, errPrefix, errSuffix;
  };
  // Commands that ask for an email print their prompts before the refusal, so the URL is reported
  // only after the input is read; the others print nothing on standard output.
  const Case kCases[] = {
      {{"ls"}, "", "", "List failed: ", "\n"},
      {{"login"}, "al@example.org\n", "Enter Email: Enter Password: \n", "Login error: ", "\n"},
      {{"register"}, "al@example.org\n", "Enter Email: Enter Password: \n", "Registration error: ", "\n"},
      {{"add", "-k", "zshrc", "-f", ".vimrc"}, "", "", "Add failed: ", "\n"},
      {{"push", "-k", "vimrc"}, "", "", "Push failed: ", "\n"},
      {{"pull", "-k", "vimrc"}, "", "", "Pull failed: ", "\n"},
      {{"update"}, "", "", "Update failed: ", "\n"},
      {{"rm", "-k", "vimrc"}, "", "", "Removal failed: ", "\n"},
      {{"logout", "-a"}, "", "", "Logout error: ", "\n"},
      {{"reset-password"}, "al@example.org\n", "Enter email address: ", "Password reset error: ", ""},
  };
  const std::vector<std::string> kUrls = {"http://localhost:" + std::to_string(service_.port()),
                                          "localhost:" + std::to_string(service_.port()), "https://"};
  for (const std::string& binary : binaries()) {
    for (const std::string& url : kUrls) {
      for (const Case& c : kCases) {
        SCOPED_TRACE(binary + " " + url + " " + c.args[0]);
        // Written anew before each run, so that the comparison at the end speaks for this command
        // alone.
        testing_support::writeFile(registryPath(), registry);
        RunResult result = run(binary, url, c.args, c.input);

        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, c.errPrefix + refusal(url) + c.errSuffix);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(testing_support::readFile(registryPath()), registry);
      }
    }
  }
  // Covers 2 binaries, 3 URLs and 10 commands, 60 runs in all, because service_ lives as long as
  // the test.
  EXPECT_TRUE(service_.requests().empty());
}

}  // namespace
