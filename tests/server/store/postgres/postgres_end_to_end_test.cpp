// The real client against the real service on PostgreSQL: two vorly-server
// processes share one database (and one certificate), and throwaway HOME
// folders act as machines, each talking to its own instance. Whatever one
// instance stores, the other serves.
#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"
#include "tests/server/test_database.hpp"
#include "tests/support/registry_text.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using namespace server_testing;
using testing_support::readFile;
using testing_support::registryText;
using testing_support::RunResult;
using testing_support::TerminalResult;
using testing_support::writeFile;

const std::string kNotLoggedIn =
    "401 Unauthorized. You are not logged in, or your session has ended. Please run 'vorly login'.";

class PostgresEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!database.available()) GTEST_SKIP() << kNoTestDatabase;
    first.emplace(std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", firstData.path(),
                                           "--database", database.url()});
    firstUrl = "https://127.0.0.1:" + std::to_string(first->waitUntilListening());
    ASSERT_NE(firstUrl, "https://127.0.0.1:0") << first->err;
    certificate = firstData.path() + "/tls/cert.pem";
    second.emplace(std::vector<std::string>{"--listen", "127.0.0.1:0", "--data", secondData.path(),
                                            "--database", database.url(), "--cert", certificate, "--key",
                                            firstData.path() + "/tls/key.pem"});
    secondUrl = "https://127.0.0.1:" + std::to_string(second->waitUntilListening());
    ASSERT_NE(secondUrl, "https://127.0.0.1:0") << second->err;
  }

  RunResult vorly(const TempDir& home, const std::string& url, const std::vector<std::string>& args,
                  const std::string& input = "") {
    return testing_support::runVorly(
        args, {.home = home.path(), .input = input, .serviceUrl = url, .certificateFile = certificate});
  }
  TerminalResult typeCredentials(const TempDir& home, const std::string& url, const std::string& command) {
    return testing_support::runVorlyOnTerminal(
        {command}, {.home = home.path(), .serviceUrl = url, .certificateFile = certificate},
        {{"Enter Email: ", "al@example.org"}, {"Enter Password: ", "a fine secret", true}});
  }
  void expectLoggedOut(const TempDir& home, const std::string& url) {
    RunResult run = vorly(home, url, {"ls"});
    EXPECT_EQ(run.err, "List failed: " + kNotLoggedIn + "\n");
    EXPECT_EQ(run.status, 1);
  }

  TestDatabase database;
  TempDir firstData;
  TempDir secondData;
  std::optional<ServerProcess> first;
  std::optional<ServerProcess> second;
  std::string firstUrl;
  std::string secondUrl;
  std::string certificate;
  TempDir laptop;
  TempDir desktop;
};

TEST_F(PostgresEndToEndTest, AFileTravelsBetweenMachinesThroughEitherInstance) {
  TerminalResult registered = typeCredentials(laptop, firstUrl, "register");
  EXPECT_EQ(registered.transcript,
            "Enter Email: al@example.org\r\nEnter Password: \r\nRegistration successful.\r\n");
  const std::string content("set number\n\0\xff\r\n", 15);
  writeFile(laptop.path() + "/.vimrc", content);
  RunResult run = vorly(laptop, firstUrl, {"add", "-k", "vimrc", "-f", ".vimrc"});
  EXPECT_EQ(run.out, "Added vimrc (.vimrc)\n");
  EXPECT_EQ(run.status, 0);

  TerminalResult loggedIn = typeCredentials(desktop, secondUrl, "login");
  EXPECT_EQ(loggedIn.transcript, "Enter Email: al@example.org\r\nEnter Password: \r\nLogin successful.\r\n");
  run = vorly(desktop, secondUrl, {"pull", "-k", "vimrc"}, "\n");
  EXPECT_EQ(run.out,
            "vimrc is a new key.\nEnter a path for this file on this machine (~/.vimrc): Pulled vimrc.\n")
      << run.err;
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(readFile(desktop.path() + "/.vimrc") == content);

  writeFile(desktop.path() + "/.vimrc", "syntax on\n");
  run = vorly(desktop, secondUrl, {"push", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pushed vimrc.\n");
  run = vorly(laptop, firstUrl, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.out, "Pulled vimrc.\n");
  EXPECT_EQ(readFile(laptop.path() + "/.vimrc"), "syntax on\n");

  run = vorly(laptop, firstUrl, {"rm", "-k", "vimrc"});
  EXPECT_EQ(run.status, 0) << run.err;
  run = vorly(desktop, secondUrl, {"pull", "-k", "vimrc"});
  EXPECT_EQ(run.err, "Pull failed: 404 Not Found. No file with this key.\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(PostgresEndToEndTest, SessionsEndedThroughOneInstanceAreEndedOnTheOther) {
  typeCredentials(laptop, firstUrl, "register");
  typeCredentials(desktop, secondUrl, "login");
  RunResult run = vorly(laptop, firstUrl, {"logout", "-o"});
  EXPECT_EQ(run.out, "Logout successful.\n");
  expectLoggedOut(desktop, secondUrl);
  expectLoggedOut(desktop, firstUrl);
  EXPECT_EQ(vorly(laptop, secondUrl, {"ls"}).status, 0);

  run = vorly(laptop, secondUrl, {"logout"});
  EXPECT_EQ(run.out, "Logout successful.\n");
  EXPECT_EQ(readFile(laptop.path() + "/.vorly.json"), registryText("", {}));
  TerminalResult again = typeCredentials(laptop, firstUrl, "login");
  EXPECT_EQ(again.status, 0) << again.transcript;
}

TEST(PostgresServerProcessTest, HelpNamesTheDatabaseSetting) {
  ServerProcess server({"--help"});
  EXPECT_EQ(server.wait(), 0);
  for (const char* text : {"--database URL", "VORLY_DATABASE", "sqlite:PATH", "PGPASSWORD"}) {
    EXPECT_NE(server.out.find(text), std::string::npos) << text;
  }
}

TEST(PostgresServerProcessTest, AnUnreachableDatabaseEndsTheStartWithoutShowingThePassword) {
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path()},
                       {"VORLY_DATABASE=postgresql://al:secret@127.0.0.1:1/vorly?connect_timeout=5"});
  EXPECT_EQ(server.wait(), 1);
  EXPECT_EQ(
      withoutTimes(server.err).rfind("vorly-server: database postgresql://al:***@127.0.0.1:1/vorly?connect_timeout=5: "
                       "cannot connect: ",
                       0),
      0u)
      << server.err;
  EXPECT_EQ(server.err.find("secret"), std::string::npos) << server.err;
  EXPECT_EQ(server.out.find("secret"), std::string::npos) << server.out;
}

}  // namespace
