// register and login with --password-stdin: the email and the password as
// two lines of standard input, for scripts; without the word, the password
// is still only ever read from the terminal.
#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

class PasswordStdinTest : public TwoMachinesTest {};

TEST_F(PasswordStdinTest, RegisterAndLoginTakeThePasswordFromTheNextLine) {
  TempDir fresh;
  // No prompts: a script's output holds only the outcome.
  expectRun(fresh, {"register", "--password-stdin"}, "Registration successful.\n",
            "bo@example.org\n  long enough secret \n");
  expectRun(b, {"login", "--password-stdin"}, "Login successful.\n", "bo@example.org\nlong enough secret");
  writeFile(fresh.path() + "/f", "bo's");
  expectRun(fresh, {"add", "-k", "f", "-f", "f"}, "Added f (f)\n");
  RunResult run = vorly(b, {"ls"});
  EXPECT_NE(run.out.find("f                   \t(default: ~/f)"), std::string::npos) << run.out;

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;
    std::string out = "";
  };
  const Case cases[] = {
      {{"login", "--password-stdin"},
       "bo@example.org\nwrong secret\n",
       "Login error: Wrong email or password.\n"},
      // Without the word the second line is not read: the password is empty.
      {{"login"},
       "bo@example.org\nlong enough secret\n",
       "Login error: Wrong email or password.\n",
       "Enter Email: Enter Password: \n"},
      {{"register"},
       "cy@example.org\nlong enough secret\n",
       "Registration error: The password must be at least 8 characters long.\n",
       "Enter Email: Enter Password: \n"},
      {{"register", "--password-stdin"},
       "bo@example.org\nlong enough secret\n",
       "Registration error: An account with this email address already exists.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    TempDir home;
    run = vorly(home, c.args, c.input);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.status, 1);
    EXPECT_FALSE(testing_support::fileExists(home.path() + "/.vorly.json"));
  }
}

}  // namespace
