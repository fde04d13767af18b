// What the built vorly-server says about itself: the lines at start, the
// warnings about its environment, the time stamps on standard error, and
// the usage of every sub-command.
#include <regex>

#include <gtest/gtest.h>

#include "server/http/address_ranges.hpp"
#include "server/startup_lines.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// Regex source, not a regex: the tests join it to the text expected after it and compile the
// whole. It ends in a blank, so what follows starts right at the program's name.
const std::string kStamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";

// getline drops the line breaks, so entries can be compared whole. Text ending in a line break
// gives no empty last entry: "a\nb\n" becomes "a" and "b", while "a\nb" gives the same two.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(StartupLinesTest, SayWhatTheServiceRunsWith) {
  TempDir data;
  // Port 0 has the system pick a free port, so runs side by side do not collide. The settings come
  // from both sources on purpose, options and variables, and an option's value is given both as
  // the next word and after an equals sign.
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--max-upload", "1000",
                        "--workers=3", "--keep-versions", "10", "--proxy-protocol-from", "10.0.0.5,10.0.1.0/24",
                        "--access-log", "off"},
                       {"VORLY_REGISTRATION=closed", "VORLY_MAX_FILES=50", "VORLY_LISTN=0.0.0.0:8443",
                        "VORLY_SERVICE_URL=https://vorly.example.org"});
  ASSERT_GT(server.waitUntilListening(), 0) << server.err;
  std::vector<std::string> lines = linesOf(server.out);
  // Compares whole lines, so extra words before or after the expected text fail the test.
  auto has = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  // Compared below as a prefix only: for PostgreSQL the rest of the URL depends on the test
  // database, and the test does not pin it.
  std::string store = onPostgresStore() ? "store: postgresql://" : "store: sqlite:" + data.path() + "/vorly.db";
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.rfind(store, 0) == 0;
  })) << server.out;
  EXPECT_TRUE(has("registration: closed; vorly-server add-account EMAIL makes accounts")) << server.out;
  EXPECT_TRUE(has("access log: off")) << server.out;
  // --keep-versions 10 is its default, and not among them.
  EXPECT_TRUE(has("limits other than the defaults: --max-files 50, --max-upload 1000, --workers 3"))
      << server.out;
  EXPECT_TRUE(has("PROXY protocol headers trusted from the load balancers 10.0.0.5,10.0.1.0/24")) << server.out;
  // The misspelt variable is named; the client's own is not.
  EXPECT_TRUE(std::regex_search(
      server.err, std::regex("(^|\n)" + kStamp +
                             "vorly-server: VORLY_LISTN is no setting of vorly-server and is ignored; --help "
                             "lists the settings\n")))
      << server.err;
  EXPECT_EQ(server.err.find("VORLY_SERVICE_URL"), std::string::npos) << server.err;
}

TEST(StartupLinesTest, DefaultsAndAnIpv6AddressInBrackets) {
  TempDir data;
  ServerProcess server({"--listen", "[::1]:0", "--data", data.path(), "--metrics-listen", "[::1]:0"});
  auto listening = server.waitForLine("listening on https://");
  // Skips only when the service itself said it cannot listen on ::1. A start that failed for
  // another reason goes on to the assertion below, which fails and prints standard error.
  if (!listening && server.err.find("cannot listen on [::1]") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(listening) << server.err;
  // regex_match wants the whole line to fit, so nothing may follow the port. The port is a pattern
  // because the system chose it.
  EXPECT_TRUE(std::regex_match(*listening, std::regex(R"(listening on https://\[::1\]:\d+)"))) << *listening;
  auto metrics = server.waitForLine("metrics on http://");
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(std::regex_match(*metrics, std::regex(R"(metrics on http://\[::1\]:\d+/metrics)"))) << *metrics;
  std::vector<std::string> lines = linesOf(server.out);
  // Looked up one by one, so their order among the other lines does not matter.
  for (const char* line : {"registration: open", "access log: standard output", "limits: the defaults",
                           "PROXY protocol headers trusted from no one: each connection's address is its client's"}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n" << server.out;
  }
}

TEST(StartupLinesTest, ProblemsWhileServingCarryTheTime) {
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--cert", data.path() + "/none.pem",
                        "--key", data.path() + "/none.pem"});
  // The process must have ended before its standard error is compared whole; the match below
  // allows exactly one line, with its time stamp.
  EXPECT_EQ(server.wait(), 1);
  EXPECT_TRUE(std::regex_match(server.err, std::regex(kStamp + "vorly-server: cannot read " + data.path() +
                                                      "/none.pem: no such file or directory\n")))
      << server.err;
}

TEST(StartupLinesTest, ASettingFromTheEnvironmentIsNamedByItsVariable) {
  struct Case {
    std::vector<std::string> args, environment;
    std::string err;
  };
  // A setting is named by where its value came from: by its variable alone if the environment gave
  // it, by its option if the command line did. The missing half of a pair came from neither, so
  // the message gives both its names, as with "--key (VORLY_KEY)" in the first case.
  const Case cases[] = {
      {{}, {"VORLY_CERT=/etc/cert.pem"},
       "VORLY_CERT and --key (VORLY_KEY) go together: give both, or neither for a self-signed certificate"},
      {{"--key", "/etc/key.pem"}, {},
       "--cert (VORLY_CERT) and --key go together: give both, or neither for a self-signed certificate"},
      {{}, {"VORLY_SMTP_URL=smtps://mail.example.org"},
       "VORLY_SMTP_URL needs --mail-from (VORLY_MAIL_FROM), the sender's address"},
      {{}, {"VORLY_SMTP_URL=http://mail.example.org", "VORLY_MAIL_FROM=a@example.org"},
       "VORLY_SMTP_URL wants an smtp:// or smtps:// URL"},
      {{"--smtp-url", "ftp://x"}, {}, "--smtp-url wants an smtp:// or smtps:// URL"},
      {{}, {"VORLY_DATA="}, "VORLY_DATA wants a directory"},
      {{}, {"VORLY_ACCESS_LOG="}, "VORLY_ACCESS_LOG: --access-log wants a file, - or off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    ServerProcess server(c.args, c.environment);
    // Status 2 marks a wrong command line or setting; the unreadable certificate in the test above
    // ends with 1. These messages carry no time stamp, and the comparison is exact.
    EXPECT_EQ(server.wait(), 2);
    EXPECT_EQ(server.err, "vorly-server: " + c.err + "\nRun 'vorly-server --help' for the options.\n");
  }
}

TEST(StartupLinesTest, AnAccessLogFileGetsTheLinesAndIsOpenedAgainOnSighup) {
  TempDir data;
  std::string log = data.path() + "/access.log";
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path(), "--access-log", log});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  Caller api(port, data.path() + "/tls/cert.pem");
  EXPECT_EQ(api.login("al@example.org", "password1").status, 401);
  // The line is written once the answer is out, so it may come a moment
  // after the client has read it.
  for (int i = 0; i < 3000 && testing_support::readFile(log).empty(); ++i) {
    // At most 3000 rounds, some 30 seconds. If the line still has not come, the test goes on and
    // fails at the match on the moved file.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // As logrotate does: the file moved away, then the service told.
  std::filesystem::rename(log, log + ".1");
  // A rename does not touch open descriptors: until it handles the signal, the service goes on
  // writing to the moved file.
  server.signal(SIGHUP);
  // The next request has to wait for this line. Sent earlier, it could still be logged to the
  // moved file, and both matches below would fail.
  ASSERT_TRUE(server.waitForLine("reloaded the TLS certificate"));
  EXPECT_EQ(api.request("GET", "/nowhere").status, 404);
  // Ends the service before the logs are read, because a line is written after its answer and the
  // 404 may not be in the file yet when the client has it.
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  // Each file must hold exactly one line: the login from before the signal in the moved file, the
  // 404 from after it in the new one.
  EXPECT_TRUE(std::regex_match(testing_support::readFile(log + ".1"),
                               std::regex(R"(\S+ 127\.0\.0\.1 POST /tokens 401 \d+ \d+ms\n)")));
  EXPECT_TRUE(std::regex_match(testing_support::readFile(log),
                               std::regex(R"(\S+ 127\.0\.0\.1 GET /nowhere 404 \d+ \d+ms\n)")));
  EXPECT_EQ(server.out.find(" POST /tokens "), std::string::npos);
}

// --help of the service names every sub-command, and each prints its usage
// on standard output with status 0.
TEST(SubcommandHelpTest, EachSubcommandExplainsItself) {
  ServerProcess help({"--help"});
  ASSERT_EQ(help.wait(), 0);
  const char* kCommands[] = {"add-account", "list-accounts", "remove-account", "end-sessions", "backup",
                             "copy-store"};
  for (const char* command : kCommands) {
    SCOPED_TRACE(command);
    // The two blanks before and the one after tie the match to an entry of the command list; a
    // mention of the name in running text does not count.
    EXPECT_NE(help.out.find(std::string("  vorly-server ") + command + " "), std::string::npos) << help.out;
    for (const char* flag : {"--help", "-h"}) {
      ServerProcess usage({command, flag});
      EXPECT_EQ(usage.wait(), 0);
      // rfind from position 0 tests for a prefix: the usage must be the first thing printed.
      EXPECT_EQ(usage.out.rfind(std::string("Usage: vorly-server ") + command + " ", 0), 0u) << usage.out;
      EXPECT_EQ(usage.err, "");
    }
  }
}

TEST(StartupLinesTest, HostAndPortPutsIpv6InBrackets) {
  EXPECT_EQ(server::hostAndPort("127.0.0.1", 8443), "127.0.0.1:8443");
  // Without brackets the colons of the address would run into the one before the port. A name or
  // an IPv4 address has no colon and stays as it is.
  EXPECT_EQ(server::hostAndPort("::", 8443), "[::]:8443");
  EXPECT_EQ(server::hostAndPort("localhost", 1), "localhost:1");
}

}  // namespace
