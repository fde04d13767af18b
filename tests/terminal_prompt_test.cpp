// The hidden prompt on a real pseudo-terminal: vorly-test login runs on the
// slave side, the driver types on the master side and reads what the
// terminal shows there.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::TempDir;

testing_support::RunOptions terminalOptions(const TempDir& home, const FakeService& service) {
  return {.home = home.path(), .serviceUrl = service.baseUrl(), .certificateFile = service.certificateFile()};
}

TEST(TerminalPromptTest, PasswordIsHiddenAndEchoComesBack) {
  TempDir home;
  FakeService service;
  service.answerAlways({200, "", {}, "token-1"});
  testing_support::RunOptions options = terminalOptions(home, service);

  // The password is typed only once echo is off, as a person would after
  // seeing the prompt; otherwise the terminal itself could echo it before
  // vorly switches echo off.
  testing_support::TerminalResult run = testing_support::runVorlyOnTerminal(
      {"login"}, options, {{"Enter Email: ", "al@example.org"}, {"Enter Password: ", "secret", true}});

  EXPECT_EQ(run.status, 0) << run.transcript;
  const std::string& shown = run.transcript;
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // The email was echoed as typed; neither the password nor its Enter was: the
  // next thing shown is vorly's own line feed.
  EXPECT_NE(shown.find("Enter Email: al@example.org\r\n"), std::string::npos) << shown;
  const std::string afterPrompt = "Enter Password: \r\nLogin successful.\r\n";
  ASSERT_GE(shown.size(), afterPrompt.size());
  EXPECT_EQ(shown.substr(shown.size() - afterPrompt.size()), afterPrompt) << shown;
  EXPECT_TRUE(run.echoAtEnd);

  EXPECT_EQ(testing_support::onlyRequest(service).body, R"({"email":"al@example.org","password":"secret"})");
  EXPECT_NE(testing_support::readFile(home.path() + "/.vorly.json").find("token-1"),
            std::string::npos);
}

// change-password asks twice without echo; its own line feeds put the second
// prompt and the result on lines of their own, and the answers go out trimmed.
TEST(TerminalPromptTest, ChangePasswordAsksTwiceOnSeparateLines) {
  TempDir home;
  FakeService service;

  testing_support::TerminalResult run = testing_support::runVorlyOnTerminal(
      {"change-password"}, terminalOptions(home, service),
      {{"Enter current password: ", "  old pass\t", true}, {"Enter new password: ", " new-one ", true}});

  EXPECT_EQ(run.status, 0) << run.transcript;
  EXPECT_EQ(run.transcript, "Enter current password: \r\nEnter new password: \r\nPassword change successful.\r\n");
  EXPECT_TRUE(run.echoAtEnd);

  EXPECT_EQ(testing_support::onlyRequest(service).body, R"({"currentPassword":"old pass","password":"new-one"})");
  EXPECT_FALSE(testing_support::fileExists(home.path() + "/.vorly.json"));
}

}  // namespace
