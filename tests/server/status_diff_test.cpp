// status and diff between two machines of one account.
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/sha256.hpp"
#include "server/http/reply.hpp"
#include "tests/server/two_machines.hpp"

namespace {

using namespace server_testing;

// Longer text is kept whole, not cut. The size is checked first because width - text.size() is
// unsigned and would wrap round to a huge count.
std::string padded(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// One line of status.
std::string line(const std::string& key, const std::string& state, const std::string& path) {
  // The widths are minimums, and tabs separate the columns. "changed in account" is exactly 18
  // characters long and gets no padding, while "differs" gets 11 blanks.
  return padded(key, 20) + "\t" + padded(state, 18) + "\t" + path + "\n";
}

// Builds on the two homes, a and b, and the API caller of TwoMachinesTest. Its helpers bring a key
// to a known starting point: addOnA leaves machine a and the account in step, and pushFromB then
// moves the account on without machine a taking part.
class StatusDiffTest : public TwoMachinesTest {
 protected:
  // Adds the file on machine a under the key, from a file of that name in its home.
  void addOnA(const std::string& key, const std::string& content) {
    writeFile(a.path() + "/" + key, content);
    expectRun(a, {"add", "-k", key, "-f", key}, "Added " + key + " (" + key + ")\n");
  }
  // Machine b takes the key at the same path and pushes new content.
  void pushFromB(const std::string& key, const std::string& content) {
    // The "\n" at the end is the answer typed at the prompt: an empty line takes the suggested
    // path. The input is not echoed, so "Pulled" follows the prompt on the same line.
    expectRun(b, {"pull", "-k", key},
              key + " is a new key.\nEnter a path for this file on this machine (~/" + key + "): Pulled " +
                  key + ".\n",
              "\n");
    // The pull has to come first: b must track the key before it can push new content for it.
    writeFile(b.path() + "/" + key, content);
    expectRun(b, {"push", "-k", key}, "Pushed " + key + ".\n");
  }
};

TEST_F(StatusDiffTest, StatusShowsEachStateAndTheUntrackedKeys) {
  // All six keys start in step; the lines below then move five of them into one state each, and
  // "same" stays. For "both", a edits its file and b pushes other content, so each side differs
  // from what a last synced.
  for (const char* key : {"same", "here", "there", "both", "missing", "gone"}) addOnA(key, "v1\n");
  writeFile(a.path() + "/here", "v2 on a\n");
  pushFromB("there", "v2 on b\n");
  writeFile(a.path() + "/both", "v2 on a\n");
  pushFromB("both", "v2 on b\n");
  std::remove((a.path() + "/missing").c_str());
  // Goes straight to the service, so machine a still tracks the key. In the same way "new" below
  // reaches the account without a hearing of it.
  ASSERT_EQ(api.remove(token, "gone").status, 200);
  ASSERT_EQ(api.add(token, "new", "~/.new", "from elsewhere").status, 200);
  // Kept for the comparison after the run: status only reports, and must not register "new" or
  // drop "gone".
  std::string registryBefore = registry(a);

  // The keys come in the order they were added, not sorted by name or state.
  expectRun(a, {"status"},
            line("same", "up to date", "~/same") + line("here", "changed here", "~/here") +
                line("there", "changed in account", "~/there") + line("both", "changed on both", "~/both") +
                line("missing", "missing here", "~/missing") + line("gone", "gone from account", "~/gone") +
                "\nIn the account, not tracked here ('vorly update' registers them):\n" + padded("new", 20) +
                "\t(default: ~/.new)\n"
                "\n'gone from account': 'vorly forget -k KEY' stops tracking such a key here and leaves its file "
                "alone.\n");
  EXPECT_EQ(registry(a), registryBefore);

  // Without a record of the last sync, only local and account are compared, and status says so.
  std::remove((a.path() + "/.local/state/vorly/state").c_str());
  // With the record gone, "here" and "there" can no longer be told apart: both have local content
  // unlike the account's, and only the last synced content showed which side had moved. "same"
  // needs no record, as its two sides agree.
  RunResult run = vorly(a, {"status"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find(line("same", "up to date", "~/same") + line("here", "differs", "~/here") +
                         line("there", "differs", "~/there")),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("this machine has no record of the last sync of these keys"), std::string::npos);
}

TEST_F(StatusDiffTest, StatusOfNothingAndFailures) {
  expectRun(a, {"status"}, "No files are tracked on this machine.\n");
  // Replaces the registry with one whose token the service does not know, so the run fails at the
  // service's answer. The report must go to standard error, with nothing on standard output.
  writeFile(a.path() + "/.vorly.json", testing_support::registryText("wrong token", {}));
  RunResult run = vorly(a, {"status"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Status failed: 401 Unauthorized. " + std::string(server::message::kNotLoggedIn) + "\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(StatusDiffTest, DiffShowsTheAccountsCopyAgainstTheLocalFile) {
  addOnA("vimrc", "set number\nsyntax on\n");
  struct Case {
    std::string local;  // "<none>": no local file
    std::string out;
  };
  // Minus lines are the account's copy, plus lines the local file. A missing local file counts as
  // empty, hence "+0,0" and both lines taken away.
  const Case cases[] = {
      // The same digest: said so, and nothing fetched.
      {"set number\nsyntax on\n", "vimrc: ~/vimrc holds the account's copy; no difference.\n"},
      {"set number\nsyntax off\n",
       "--- vimrc (account)\n+++ ~/vimrc\n@@ -1,2 +1,2 @@\n set number\n-syntax on\n+syntax off\n"},
      {"<none>", "--- vimrc (account)\n+++ ~/vimrc\n@@ -1,2 +0,0 @@\n-set number\n-syntax on\n"},
  };
  // The cases share one key, and the account's copy stays as it was added. Each case sets the
  // local file itself, so none depends on what the one before left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.local);
    if (c.local == "<none>") {
      std::remove((a.path() + "/vimrc").c_str());
    } else {
      writeFile(a.path() + "/vimrc", c.local);
    }
    expectRun(a, {"diff", "-k", "vimrc"}, c.out);
  }
}

TEST_F(StatusDiffTest, DiffOfBinaryContentAndOfKeysNotHere) {
  // The length is given because the content holds a NUL, where a plain literal would end: 6 bytes
  // are 0x7f, E, L, F, 0 and 1. The literal is split because E is a hex digit and would otherwise
  // be read as part of \x7f.
  addOnA("bin", std::string("\x7f"
                            "ELF\0\1",
                            6));
  expectRun(a, {"diff", "-k", "bin"}, "bin: ~/bin holds the account's copy; no difference.\n");
  // Only the last byte differs, 2 instead of 1, with the size unchanged.
  writeFile(a.path() + "/bin", std::string("\x7f"
                                           "ELF\0\2",
                                           6));
  expectRun(a, {"diff", "-k", "bin"}, "Binary files differ\n");

  // The advice depends on where the key is known. Here the account has it and b does not track it,
  // so a pull helps. Once it is removed from the account, a still tracks it and is told to forget
  // it, and b, with neither, gets no advice.
  RunResult run = vorly(b, {"diff", "-k", "bin"});
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Diff failed: bin is not tracked on this machine. Run 'vorly pull -k bin' to bring it here.\n");
  EXPECT_EQ(run.status, 1);
  ASSERT_EQ(api.remove(token, "bin").status, 200);
  // Advice that works: no pull of a key the account lacks.
  run = vorly(a, {"diff", "-k", "bin"});
  EXPECT_EQ(run.err, "Diff failed: bin is not in the account. 'vorly forget -k bin' stops tracking it here.\n");
  EXPECT_EQ(run.status, 1);
  run = vorly(b, {"diff", "-k", "bin"});
  EXPECT_EQ(run.err, "Diff failed: bin is neither in the account nor tracked on this machine.\n");
  EXPECT_EQ(run.status, 1);
}

// status --json: every key with what is known of each side, parsed as the
// documented schema says.
TEST_F(StatusDiffTest, StatusAsJsonGivesEveryKeyWithBothSides) {
  addOnA("same", "same\n");
  addOnA("here", "v1\n");
  writeFile(a.path() + "/here", "v2 here\n");
  // The content stays as added and only the permission bits change, which must give a state of its
  // own, not "changedHere".
  ASSERT_EQ(::chmod((a.path() + "/same").c_str(), 0600), 0);
  ASSERT_EQ(api.add(token, "new", "~/.new", "new").status, 200);
  // Nobody pushes after the add, so this one generation must appear both as the account's and as
  // the last synced one.
  std::string generation = api.fetch(token, "here").header("File-Generation");

  RunResult run = vorly(a, {"status", "--json", "--exit-code"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.out.empty());
  EXPECT_EQ(run.out.back(), '\n');
  // With false as third argument a parse error throws nothing but gives a discarded value, which
  // the is_object check turns into a failure that shows the output.
  auto json = nlohmann::json::parse(run.out, nullptr, false);
  ASSERT_TRUE(json.is_object()) << run.out;
  ASSERT_EQ(json["tracked"].size(), 2u);
  const auto& same = json["tracked"][0];
  EXPECT_EQ(same["key"], "same");
  EXPECT_EQ(same["state"], "modeChangedHere");
  EXPECT_EQ(same["path"], "~/same");
  EXPECT_EQ(same["localPath"], a.path() + "/same");
  EXPECT_EQ(same["local"]["mode"], "0600");
  EXPECT_EQ(same["local"]["size"], 5);
  EXPECT_EQ(same["account"]["sha256"], sha256Hex("same\n"));
  const auto& here = json["tracked"][1];
  EXPECT_EQ(here["state"], "changedHere");
  EXPECT_EQ(here["local"]["sha256"], sha256Hex("v2 here\n"));
  EXPECT_EQ(here["local"]["size"], 8);
  EXPECT_EQ(here["account"]["sha256"], sha256Hex("v1\n"));
  EXPECT_EQ(here["account"]["size"], 3);
  EXPECT_EQ(here["account"]["generation"], generation);
  EXPECT_EQ(here["account"]["defaultPath"], "~/here");
  EXPECT_EQ(here["lastSynced"]["sha256"], sha256Hex("v1\n"));
  EXPECT_EQ(here["lastSynced"]["generation"], generation);
  // Compared as JSON values: spacing and the order of members do not matter, but a further member
  // or a second entry would fail.
  EXPECT_EQ(json["untracked"], nlohmann::json::parse(R"([{"key":"new","defaultPath":"~/.new"}])"));
}

// --exit-code: 1 when anything differs, for scripts; without it 0 either way.
TEST_F(StatusDiffTest, ExitCodeSaysWhetherAnythingDiffers) {
  addOnA("vimrc", "one\n");
  struct Case {
    std::vector<std::string> args;
    int same, differs;
  };
  const Case cases[] = {
      {{"status", "--exit-code"}, 0, 1},
      {{"status"}, 0, 0},
      {{"diff", "-k", "vimrc", "--exit-code"}, 0, 1},
      {{"diff", "-k", "vimrc"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    // Puts the added content back, since the case before left "two" in the file.
    writeFile(a.path() + "/vimrc", "one\n");
    RunResult run = vorly(a, c.args);
    EXPECT_EQ(run.status, c.same) << run.out << run.err;
    writeFile(a.path() + "/vimrc", "two\n");
    run = vorly(a, c.args);
    EXPECT_EQ(run.status, c.differs) << run.out << run.err;
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(StatusDiffTest, DiffIsColouredOnATerminal) {
  addOnA("vimrc", "one\n");
  writeFile(a.path() + "/vimrc", "two\n");
  // Filled in by hand because this run does not go through the fixture's vorly(): it needs a's
  // home, the port of this test's service and the certificate to accept it by.
  testing_support::RunOptions options{.home = a.path(),
                                      .serviceUrl = "https://localhost:" + std::to_string(api.port()),
                                      .certificateFile = service.certificate()};
  testing_support::TerminalResult run =
      testing_support::runVorlyOnTerminal({"diff", "-k", "vimrc"}, options, {});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.transcript.find("\x1b["), std::string::npos) << run.transcript;
  // Found as one piece, so no colour sequence may stand between the plus sign and the text.
  EXPECT_NE(run.transcript.find("+two"), std::string::npos) << run.transcript;

  // Plain on a terminal when asked, and with NO_COLOR or TERM=dumb; coloured through a pipe when asked.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> environment;
  };
  const Case plain[] = {
      {{"diff", "-k", "vimrc", "--color=never"}, {}},
      {{"diff", "-k", "vimrc"}, {"NO_COLOR=1"}},
      {{"diff", "-k", "vimrc"}, {"TERM=dumb"}},
  };
  for (const Case& c : plain) {
    SCOPED_TRACE(c.args.back() + (c.environment.empty() ? "" : " " + c.environment[0]));
    // Assigned, not added to, so NO_COLOR from one case does not reach the TERM=dumb case after
    // it.
    options.environment = c.environment;
    run = testing_support::runVorlyOnTerminal(c.args, options, {});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.transcript.find("\x1b["), std::string::npos) << run.transcript;
    EXPECT_NE(run.transcript.find("+two"), std::string::npos) << run.transcript;
  }
  RunResult piped = vorly(a, {"diff", "-k", "vimrc", "--color=always"});
  EXPECT_NE(piped.out.find("\x1b["), std::string::npos) << piped.out;
  piped = vorly(a, {"diff", "-k", "vimrc"});
  EXPECT_EQ(piped.out.find("\x1b["), std::string::npos) << piped.out;
  piped = vorly(a, {"diff", "-k", "vimrc", "--color=sometimes"});
  EXPECT_EQ(piped.status, 2);
  // Only the beginning is compared; the rest of the usage text may change without breaking this
  // test.
  EXPECT_EQ(piped.err.rfind("invalid value \"sometimes\" for flag -color: auto, always or never\nUsage: vorly diff", 0),
            0u)
      << piped.err;
}

}  // namespace
