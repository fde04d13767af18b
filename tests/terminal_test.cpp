// The terminal driver that the end-to-end tests and the walk-through type
// with: prompts answered in turn, hidden answers never echoed, and every wait
// bounded with a reason when a program does not do what the answers expect.
#include <sys/wait.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_vorly.hpp"
#include "tests/support/terminal.hpp"

namespace {

using testing_support::runOnTerminal;
using testing_support::TerminalProgram;
using testing_support::TerminalResult;

// The script runs under /bin/sh, so a test can script prompts, echo switching and exit status
// without a helper program.
TerminalProgram shell(const std::string& script, std::vector<testing_support::TerminalAnswer> answers) {
  return TerminalProgram{.argv = {"/bin/sh", "-c", script}, .answers = std::move(answers)};
}

TEST(TerminalTest, AnswersPromptsInTurnAndHidesHiddenOnes) {
  // The prompt "Again: " comes twice, so the second answer has to wait for a new showing and not
  // match the one already answered. The script prints only the length of the hidden code, which
  // proves its arrival without putting it in the transcript.
  TerminalResult run = runOnTerminal(shell(
      "printf 'Name: '; read name; printf 'Code: '; stty -echo; read code; stty echo;"
      "printf '\\nAgain: '; read again; printf 'Again: '; read twice;"
      "echo \"$name ${#code} $again $twice\"; exit 4",
      {{"Name: ", "al"}, {"Code: ", "hunter2", true}, {"Again: ", "one"}, {"Again: ", "two"}}));
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.status, 4);
  // The terminal turns each line feed into \r\n. After "Code: " the line break comes from the
  // script's own printf, since with echo off the typed Enter is not shown; 7 is the length of
  // "hunter2".
  EXPECT_EQ(run.transcript, "Name: al\r\nCode: \r\nAgain: one\r\nAgain: two\r\nal 7 one two\r\n");
  EXPECT_TRUE(run.echoAtEnd);
}

TEST(TerminalTest, TheProgramRunsWithTheGivenEnvironmentAndFolder) {
  // Both the variable and the folder show up in one line of output, so a setting that did not
  // reach the program changes the transcript.
  TerminalProgram program = shell("echo \"$WHO in $(pwd)\"", {});
  program.environment = std::vector<std::string>{"WHO=al", "PATH=/usr/bin:/bin"};
  program.workingDir = "/";
  TerminalResult run = runOnTerminal(program);
  EXPECT_EQ(run.failure, "");
  EXPECT_EQ(run.transcript, "al in /\r\n");
  EXPECT_EQ(run.status, 0);
}

// One way for a program to leave its single answer, or its own end, waiting. The status is the
// program's own if it ended by itself, or 128 + 9 if it was killed with SIGKILL.
struct StuckCase {
  const char* name;
  std::string script;
  testing_support::TerminalAnswer answer;
  std::string failure;  // the start of the reason
  int status;
};

// Its name, not a dump of its bytes, in the names of the tests.
void PrintTo(const StuckCase& c, std::ostream* out) { *out << c.name; }

class TerminalStuckTest : public ::testing::TestWithParam<StuckCase> {};

TEST_P(TerminalStuckTest, FailsWithAReasonWithinTheBound) {
  const StuckCase& c = GetParam();
  TerminalProgram program = shell(c.script, {c.answer});
  // Far below the 30 seconds that the sleeping scripts take, so those cases can end only through
  // the limit.
  program.waitLimitMs = 300;
  TerminalResult run = runOnTerminal(program);
  // Only the start is compared, because the reason may go on with what the terminal showed.
  EXPECT_EQ(run.failure.substr(0, c.failure.size()), c.failure) << run.failure;
  EXPECT_EQ(run.status, c.status);
  // Holds in EchoStaysOn too: the prompt appears, but a hidden answer must not be typed while the
  // terminal would still echo it.
  EXPECT_EQ(run.transcript.find("hunter2"), std::string::npos) << run.transcript;
}

// The scripts use exec so that sleep takes the place of the shell and the kill reaches it
// directly, leaving no child behind that holds the terminal open.
INSTANTIATE_TEST_SUITE_P(
    Cases, TerminalStuckTest,
    ::testing::Values(
        StuckCase{"PromptNeverShows", "printf 'Nothing: '; exec sleep 30", {"Code: ", "hunter2", true},
                  "the program did not show \"Code: \" within 300 ms; the terminal showed \"Nothing: \"", 128 + 9},
        StuckCase{"ProgramEndsFirst", "echo bye; exit 3", {"Code: ", "hunter2", true},
                  "the program ended before it showed \"Code: \"", 3},
        StuckCase{"EchoStaysOn", "printf 'Code: '; read code", {"Code: ", "hunter2", true},
                  "the program showed \"Code: \" but did not switch echo off within 300 ms", 128 + 9},
        StuckCase{"NeverEnds", "printf 'Code: '; read code; exec sleep 30", {"Code: ", "x"},
                  "the program did not end within 300 ms after its last answer", 128 + 9}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return std::string(info.param.name); });

TEST(TerminalTest, AMissingProgramIsReported) {
  TerminalResult run = runOnTerminal(TerminalProgram{.argv = {"no-such-program-here"}});
  EXPECT_EQ(run.failure, "cannot find no-such-program-here in PATH");
}

// vorly-type, as the walk-through runs it: the transcript on its standard
// output with plain line feeds, and the program's exit status as its own.
std::string runType(const std::string& arguments, int& status) {
  // Standard input is empty, so the answers can come only from the arguments. Standard error joins
  // the output, which lets the tests compare transcript and failure message as one text.
  std::string command = std::string(VORLY_TYPE_BINARY) + " " + arguments + " </dev/null 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
  int raw = ::pclose(pipe);
  // pclose gives a wait status, not an exit status; a run ended by a signal becomes -1, which no
  // exit status can equal.
  status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

TEST(VorlyTypeTest, TypesTheAnswersAndGivesTheProgramsStatus) {
  int status = -1;
  // The first equals sign ends the prompt, so 'Name: =al=b' types "al=b". A star after it marks a
  // hidden answer and is not typed, hence the length 7 for "hunter2".
  std::string out = runType(
      "'Name: =al=b' 'Code: =*hunter2' -- /bin/sh -c "
      "'printf \"Name: \"; read n; printf \"Code: \"; stty -echo; read c; stty echo; echo; echo \"$n ${#c}\"; exit 5'",
      status);
  EXPECT_EQ(out, "Name: al=b\nCode: \nal=b 7\n");
  EXPECT_EQ(status, 5);
}

TEST(VorlyTypeTest, AnAnswerThatCannotBeTypedFailsWithTheReason) {
  int status = -1;
  std::string out = runType("'Code: =*hunter2' -- /bin/sh -c 'echo bye'", status);
  EXPECT_EQ(out, "bye\n\nvorly-type: the program ended before it showed \"Code: \"; the terminal showed \"bye\\r\\n\"\n");
  // The script itself would end with 0; 125 tells a failure of the typing apart from the program's
  // status.
  EXPECT_EQ(status, 125);
}

TEST(VorlyTypeTest, BadArgumentsShowTheUsage) {
  // In turn: an answer without an equals sign, no "--" at all, and a "--" with no program after
  // it.
  for (const char* arguments : {"'no equals sign' -- /bin/true", "'A: =b'", "'A: =b' --"}) {
    int status = -1;
    std::string out = runType(arguments, status);
    EXPECT_NE(out.find("usage: vorly-type 'PROMPT=ANSWER'... -- PROGRAM [ARGUMENT...]\n"), std::string::npos)
        << arguments << ": " << out;
    EXPECT_EQ(status, 2) << arguments;
  }
}

}  // namespace
