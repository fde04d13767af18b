/*
 * Checks the option parser in two ways: inside the test process and through the built binary. The
 * in-process tests bind options to local variables, parse an argument list, and compare the
 * outcome, message, left-over arguments and bound values, or the listing and stop text made from
 * them. Defining an option writes to its variable at once, so a test that needs another starting
 * value has to set it after the definition. The quoting function has a table of its own and also
 * helps to build expected messages and failure traces. The last test runs commands in fresh home
 * directories and compares exit status and both output streams.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/flags.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using Outcome = FlagSet::Outcome;

// One option set with both kinds of option: value options -f and -k (as add
// has) and switches -a and -o (as logout has).
struct Values {
  // The rows of kCases fill this struct by position, so the order f, k, a, o matters: {"", "",
  // true} sets only a, and a fourth value sets o. Reordering the fields would silently change what
  // the rows expect.
  std::string f, k;
  bool a = false, o = false;
};

// The values are compared only for kParsed. A help or error row that leaves them empty therefore
// says nothing about options stored before the stop: {"-k", "v", "-h"} expects kHelp, and what k
// holds by then goes unchecked.
struct Case {
  std::vector<std::string> args;
  Outcome outcome;
  std::string message;            // for kError
  std::vector<std::string> rest;  // for kParsed
  Values values;
};

// Some rows fix a choice between two readings. "-k=a=b" splits at the first equals sign and gives
// "a=b". "-k" followed by "-f" and "x" takes "-f" as its value, so "x" is the first operand. "-a"
// followed by "false" turns the switch on and leaves "false" over, because a switch takes a value
// only after an equals sign. Messages name the option with one dash and no value, so "--x=1" is
// reported as "-x".
const Case kCases[] = {
    // Value options, spelled every way.
    {{}, Outcome::kParsed, "", {}, {}},
    {{"-k", "vimrc"}, Outcome::kParsed, "", {}, {"", "vimrc"}},
    {{"-k=vimrc"}, Outcome::kParsed, "", {}, {"", "vimrc"}},
    {{"--k=vimrc"}, Outcome::kParsed, "", {}, {"", "vimrc"}},
    {{"--k", "vimrc"}, Outcome::kParsed, "", {}, {"", "vimrc"}},
    {{"-k", "a", "-k="}, Outcome::kParsed, "", {}, {"", ""}},
    {{"-k=a=b"}, Outcome::kParsed, "", {}, {"", "a=b"}},
    {{"-k", "a", "-k", "b"}, Outcome::kParsed, "", {}, {"", "b"}},
    {{"-k", "", "-f", "x"}, Outcome::kParsed, "", {}, {"x", ""}},
    {{"-f", "--"}, Outcome::kParsed, "", {}, {"--", ""}},
    {{"-f", "-"}, Outcome::kParsed, "", {}, {"-", ""}},
    // The next argument is a value option's value whatever it looks like.
    {{"-k", "-f", "x"}, Outcome::kParsed, "", {"x"}, {"", "-f"}},
    {{"-k", "-h"}, Outcome::kParsed, "", {}, {"", "-h"}},
    // The first operand, and "--", end the options.
    {{"x", "-k", "vimrc"}, Outcome::kParsed, "", {"x", "-k", "vimrc"}, {}},
    {{"--", "-k", "vimrc"}, Outcome::kParsed, "", {"-k", "vimrc"}, {}},
    {{"--", "--"}, Outcome::kParsed, "", {"--"}, {}},
    {{"-k", "v", "--"}, Outcome::kParsed, "", {}, {"", "v"}},
    {{"-"}, Outcome::kParsed, "", {"-"}, {}},
    {{"-", "-k", "v"}, Outcome::kParsed, "", {"-", "-k", "v"}, {}},
    {{""}, Outcome::kParsed, "", {""}, {}},
    {{"-k=v", "x", "-a"}, Outcome::kParsed, "", {"x", "-a"}, {"", "v"}},
    // Switches.
    {{"-a"}, Outcome::kParsed, "", {}, {"", "", true}},
    {{"-o", "--a"}, Outcome::kParsed, "", {}, {"", "", true, true}},
    {{"-a", "false"}, Outcome::kParsed, "", {"false"}, {"", "", true}},
    {{"-a=false"}, Outcome::kParsed, "", {}, {}},
    {{"-a", "-a=0"}, Outcome::kParsed, "", {}, {}},
    {{"-a=maybe"}, Outcome::kError, "invalid boolean value \"maybe\" for -a: parse error", {}, {}},
    {{"-a="}, Outcome::kError, "invalid boolean value \"\" for -a: parse error", {}, {}},
    {{"--o=\"x\\\n"}, Outcome::kError,
     "invalid boolean value \"\\\"x\\\\\\n\" for -o: parse error", {}, {}},
    // Syntax errors and unknown names.
    {{"---k", "vimrc"}, Outcome::kError, "bad flag syntax: ---k", {}, {}},
    {{"---"}, Outcome::kError, "bad flag syntax: ---", {}, {}},
    {{"-=x"}, Outcome::kError, "bad flag syntax: -=x", {}, {}},
    {{"-="}, Outcome::kError, "bad flag syntax: -=", {}, {}},
    {{"--=x"}, Outcome::kError, "bad flag syntax: --=x", {}, {}},
    {{"-x"}, Outcome::kError, "flag provided but not defined: -x", {}, {}},
    {{"--x=1"}, Outcome::kError, "flag provided but not defined: -x", {}, {}},
    {{"-K", "v"}, Outcome::kError, "flag provided but not defined: -K", {}, {}},
    {{"-kf", "v"}, Outcome::kError, "flag provided but not defined: -kf", {}, {}},
    {{"-k"}, Outcome::kError, "flag needs an argument: -k", {}, {}},
    {{"-a", "--f"}, Outcome::kError, "flag needs an argument: -f", {}, {}},
    // Help requests, whatever comes after them.
    {{"-h"}, Outcome::kHelp, "", {}, {}},
    {{"-help"}, Outcome::kHelp, "", {}, {}},
    {{"--help"}, Outcome::kHelp, "", {}, {}},
    {{"--h"}, Outcome::kHelp, "", {}, {}},
    {{"-h=1"}, Outcome::kHelp, "", {}, {}},
    {{"-help=no"}, Outcome::kHelp, "", {}, {}},
    {{"-h", "-x"}, Outcome::kHelp, "", {}, {}},
    {{"-k", "v", "-h"}, Outcome::kHelp, "", {}, {}},
    {{"-H"}, Outcome::kError, "flag provided but not defined: -H", {}, {}},
    {{"-x", "-h"}, Outcome::kError, "flag provided but not defined: -x", {}, {}},
};

// Quoting each argument keeps empty ones and control bytes visible in a trace: the arguments -k
// and an empty string give "-k" "" with a space after each.
std::string describe(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += quoteForMessage(arg) + " ";
  return text;
}

// Runs each row against a newly built option set. The EXPECT macros record a failure and carry on,
// so one broken row does not hide the ones after it; the trace tells which row failed.
TEST(FlagSetTest, ParsesEveryRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(describe(c.args));
    // New variables for each row, so that its result comes from its own arguments and not from an
    // earlier row.
    Values values;
    FlagSet flags;
    flags.defineText("f", "File path", &values.f);
    flags.defineText("k", "File key", &values.k);
    flags.defineSwitch("a", "Logout ALL sessions", &values.a);
    flags.defineSwitch("o", "Logout all OTHER sessions", &values.o);

    FlagSet::Parsed parsed = flags.parse(c.args);
    EXPECT_EQ(parsed.outcome, c.outcome);
    // Branches on the expected outcome, not the parsed one. If an error row parses successfully by
    // mistake, its message is still compared and reported along with the wrong outcome.
    if (c.outcome == Outcome::kError) {
      EXPECT_EQ(parsed.message, c.message);
      continue;
    }
    // For help only the outcome counts here; the text shown for it is compared in the
    // StopMessageTest cases.
    if (c.outcome == Outcome::kHelp) continue;
    EXPECT_EQ(parsed.rest, c.rest);
    EXPECT_EQ(values.f, c.values.f);
    EXPECT_EQ(values.k, c.values.k);
    EXPECT_EQ(values.a, c.values.a);
    EXPECT_EQ(values.o, c.values.o);
  }
}

// Tries accepted and refused spellings one at a time. They are joined to the name with an equals
// sign, because a separate argument would be left over as an operand and never be read as the
// value.
TEST(FlagSetTest, SwitchTakesExactlyGoBooleanSpellings) {
  const std::vector<std::string> on = {"1", "t", "T", "TRUE", "true", "True"};
  const std::vector<std::string> off = {"0", "f", "F", "FALSE", "false", "False"};
  // Near misses: mixed case other than the three listed forms, surrounding blanks, other numbers,
  // and words that mean yes elsewhere.
  const std::vector<std::string> refused = {"yes", "on", "tRUE", "TRue", " true", "true ",
                                            "2", "-1", "00", "y"};
  // Both pairs have the same type, a vector of strings with a bool, which the braced list needs
  // for its element type to be deduced.
  for (const auto& [texts, expected] : {std::pair{on, true}, std::pair{off, false}}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(text);
      bool value = false;
      FlagSet flags;
      flags.defineSwitch("t", "Indicate a password reset with token", &value);
      // This has to follow defineSwitch, which turns the variable off. For "0" the value is thus
      // true before the parse, and the test passes only if the parse writes false.
      value = !expected;  // so that the parse must change it
      FlagSet::Parsed parsed = flags.parse({"-t=" + text});
      EXPECT_EQ(parsed.outcome, Outcome::kParsed);
      EXPECT_EQ(value, expected);
    }
  }
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    bool value = false;
    FlagSet flags;
    flags.defineSwitch("t", "Indicate a password reset with token", &value);
    FlagSet::Parsed parsed = flags.parse({"-t=" + text});
    EXPECT_EQ(parsed.outcome, Outcome::kError);
    // The refused text appears quoted in the message, so blanks show: " true" is reported with its
    // leading space between the quotes.
    EXPECT_EQ(parsed.message, "invalid boolean value " + quoteForMessage(text) + " for -t: parse error");
  }
}

// Starts from a stale text and a switch that is on, and never parses, so the cleared values can
// only come from the two define calls.
TEST(FlagSetTest, DefiningResetsToEmptyAndOff) {
  std::string key = "stale";
  bool all = true;
  FlagSet flags;
  flags.defineText("k", "File key", &key);
  flags.defineSwitch("a", "Logout ALL sessions", &all);
  EXPECT_EQ(key, "");
  EXPECT_FALSE(all);
}

// Fixes the exact bytes of the listings. A text option shows the word string after its name and
// its help on the next line, behind four spaces and a tab; a one-letter switch has its help on the
// same line after a tab. Nothing is parsed, so the shared variables serve only as targets for the
// definitions.
TEST(FlagSetTest, UsageListingsOfTheCommands) {
  std::string path, key;
  bool others = false, all = false, withToken = false;

  FlagSet add;  // defined out of order: the listing sorts by name
  add.defineText("k", "File key", &key);
  add.defineText("f", "File path", &path);
  EXPECT_EQ(add.usageListing(),
            "Usage:\n"
            "  -f string\n"
            "    \tFile path\n"
            "  -k string\n"
            "    \tFile key\n");

  FlagSet rm;
  rm.defineText("k", "File key", &key);
  EXPECT_EQ(rm.usageListing(), "Usage:\n  -k string\n    \tFile key\n");

  FlagSet logout;
  logout.defineSwitch("o", "Logout all OTHER sessions", &others);
  logout.defineSwitch("a", "Logout ALL sessions", &all);
  EXPECT_EQ(logout.usageListing(),
            "Usage:\n"
            "  -a\tLogout ALL sessions\n"
            "  -o\tLogout all OTHER sessions\n");

  FlagSet changePassword;
  changePassword.defineSwitch("t", "Indicate a password reset with token", &withToken);
  EXPECT_EQ(changePassword.usageListing(), "Usage:\n  -t\tIndicate a password reset with token\n");

  // Without options or a description the heading line is still there.
  EXPECT_EQ(FlagSet().usageListing(), "Usage:\n");
}

// The names sort by byte value, so "V" (0x56) comes before "verbose" (0x76) although it was
// defined later. Each line feed inside a help text is followed by the same indentation as the
// first line.
TEST(FlagSetTest, UsageListingPutsLongSwitchesAndUsageLinesUnderTheName) {
  bool verbose = false, upper = false;
  FlagSet flags;
  flags.defineSwitch("verbose", "Say more\nand more", &verbose);
  flags.defineSwitch("V", "Upper", &upper);
  EXPECT_EQ(flags.usageListing(),
            "Usage:\n"
            "  -V\tUpper\n"
            "  -verbose\n"
            "    \tSay more\n"
            "    \tand more\n");
}

TEST(QuoteForMessageTest, EscapesQuotesControlsAndBytesOfBrokenUtf8) {
  struct QuoteCase {
    std::string text, quoted;
  };
  // The raw literals hold backslashes as plain characters, so the result expected for the single
  // byte FF is six characters long, quotes included. The row that begins with a NUL byte passes
  // its length, because a string built from a bare pointer would end at that NUL.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"maybe", R"("maybe")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"'single' ~ `back`", R"("'single' ~ `back`")"},
      // Printable characters beyond ASCII stay as they are.
      {"caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBD",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD \xF0\x9F\x98\x80 \xEF\xBF\xBD\""},
      {"e\xCC\x81", "\"e\xCC\x81\""},  // a combining mark
      // Bytes that are not valid UTF-8, one escape each.
      {"\xff", R"("\xff")"},
      {"a\xC2", R"("a\xc2")"},
      {"\xC0\xAF", R"("\xc0\xaf")"},              // overlong
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},      // a surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xE2\x82", R"("\xe2\x82")"},              // cut short
      {"\x80z", R"("\x80z")"},
      // Characters that are not printable.
      {"\xC2\x85", R"("\u0085")"},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xC2\xAD", R"("\u00ad")"},
      {"\xE2\x80\x80\xE2\x80\x8A", R"("\u2000\u200a")"},
      {"\xE2\x80\x8B\xE2\x80\x8F", R"("\u200b\u200f")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xE2\x81\xA0\xE2\x81\xA4", R"("\u2060\u2064")"},
      {"\xE3\x80\x80", R"("\u3000")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"\xEE\x80\x80", R"("\ue000")"},
      {"\xEF\xBF\xBE", R"("\ufffe")"},
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},
      {"\xF4\x8F\xBF\xBF", R"("\U0010ffff")"},
      {"\xF0\x9F\xBF\xBE", R"("\U0001fffe")"},
  };
  for (const QuoteCase& c : cases) {
    SCOPED_TRACE(c.quoted);
    EXPECT_EQ(quoteForMessage(c.text), c.quoted);
  }
}

// What a command shows when its parse stops it; the command writes it to
// standard error and ends with status 0 (help) or 2 (error), as the
// black-box cases below check.
TEST(StopMessageTest, ParseThatGoesOnShowsNothingAndLeavesTheRest) {
  std::string key;
  FlagSet flags;
  flags.defineText("k", "File key", &key);
  FlagSet::Parsed parsed = flags.parse({"-k", "vimrc", "extra", "-x"});
  EXPECT_EQ(parsed.outcome, Outcome::kParsed);
  EXPECT_EQ(parsed.rest, (std::vector<std::string>{"extra", "-x"}));
  EXPECT_EQ(key, "vimrc");
  EXPECT_EQ(flags.stopMessage(parsed), "");
}

TEST(StopMessageTest, HelpShowsTheListing) {
  std::string path, key;
  FlagSet flags;
  flags.defineText("f", "File path", &path);
  flags.defineText("k", "File key", &key);
  const std::string listing = "Usage:\n  -f string\n    \tFile path\n  -k string\n    \tFile key\n";
  // The first element spells out its type so that the list's element type can be deduced; the bare
  // braces after it then convert. One option set serves all the parses, and the last one stores
  // "v" in key without changing the listing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-h"}, {"-help"}, {"--help"}, {"-h=1"}, {"-k", "v", "-help"}}) {
    SCOPED_TRACE(describe(args));
    FlagSet::Parsed parsed = flags.parse(args);
    EXPECT_EQ(parsed.outcome, Outcome::kHelp);
    EXPECT_EQ(flags.stopMessage(parsed), listing);
  }
}

// The stop text is the parser's message, a line feed, and the listing, which sorts -a before -o
// although -o is defined first. The option set is reused, so the rows also show that one failed
// parse does not affect the next.
TEST(StopMessageTest, ErrorShowsItsMessageALineFeedAndTheListing) {
  struct StopCase {
    std::vector<std::string> args;
    std::string shown;
  };
  const std::string listing = "Usage:\n  -a\tLogout ALL sessions\n  -o\tLogout all OTHER sessions\n";
  const StopCase cases[] = {
      {{"-a=maybe"}, "invalid boolean value \"maybe\" for -a: parse error\n" + listing},
      {{"-x"}, "flag provided but not defined: -x\n" + listing},
      {{"---a"}, "bad flag syntax: ---a\n" + listing},
      {{"-o", "-=x"}, "bad flag syntax: -=x\n" + listing},
  };
  bool others = false, all = false;
  FlagSet flags;
  flags.defineSwitch("o", "Logout all OTHER sessions", &others);
  flags.defineSwitch("a", "Logout ALL sessions", &all);
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.shown);
    FlagSet::Parsed parsed = flags.parse(c.args);
    EXPECT_EQ(parsed.outcome, Outcome::kError);
    EXPECT_EQ(flags.stopMessage(parsed), c.shown);
  }

  std::string key;
  FlagSet rm;
  rm.defineText("k", "File key", &key);
  EXPECT_EQ(rm.stopMessage(rm.parse({"-k"})), "flag needs an argument: -k\nUsage:\n  -k string\n    \tFile key\n");
}

// A described command's listing begins with its description, for help and
// errors alike; with no options it is the description alone.
TEST(StopMessageTest, DescribedListingReplacesTheUsageLine) {
  // The description brings its own final line feed. Option lines are appended straight after it,
  // with no separator added.
  const std::string head = "Usage: vorly version\n  Prints the version.\n";
  FlagSet bare;
  bare.describe(head);
  EXPECT_EQ(bare.stopMessage(bare.parse({"-h"})), head);
  EXPECT_EQ(bare.stopMessage(bare.parse({"-x"})), "flag provided but not defined: -x\n" + head);

  std::string key;
  FlagSet keyed;
  keyed.describe("Usage: vorly diff -k KEY\n");
  keyed.defineText("k", "File key", &key);
  EXPECT_EQ(keyed.stopMessage(keyed.parse({"--help"})), "Usage: vorly diff -k KEY\n  -k string\n    \tFile key\n");
}

// The option sets of the commands, seen from outside: the built binary with
// a HOME of its own and a service address where nothing listens, which no
// option error or help request may get as far as using.
TEST(CommandOptionsTest, ErrorsAndHelpEndTheRunBeforeAnythingElse) {
  const std::string addListing =
      "Usage:\n  -f string\n    \tFile path\n  -k string\n    \tFile key\n";
  const std::string keyListing = "Usage:\n  -k string\n    \tFile key\n";
  const std::string logoutListing =
      "Usage:\n  -a\tLogout ALL sessions\n  -o\tLogout all OTHER sessions\n";
  const std::string changePasswordListing =
      "Usage:\n  -t\tIndicate a password reset with token\n";
  struct RunCase {
    std::vector<std::string> args;
    std::string err;
    int status;
  };
  // Rows with status 0 are help requests and rows with status 2 are errors. In the fourth row
  // -help comes before the undefined -x, so help wins. In the last row the raw byte FF must reach
  // the terminal as the four characters \xff.
  const RunCase cases[] = {
      {{"add", "-h"}, addListing, 0},
      {{"add", "--help"}, addListing, 0},
      {{"add", "-h=1"}, addListing, 0},
      {{"add", "-k", "vimrc", "-help", "-x"}, addListing, 0},
      {{"logout", "-h"}, logoutListing, 0},
      {{"change-password", "--h"}, changePasswordListing, 0},
      {{"add", "-x"}, "flag provided but not defined: -x\n" + addListing, 2},
      {{"rm", "-k"}, "flag needs an argument: -k\n" + keyListing, 2},
      {{"push", "---k", "vimrc"}, "bad flag syntax: ---k\n" + keyListing, 2},
      {{"pull", "-=x"}, "bad flag syntax: -=x\n" + keyListing, 2},
      {{"logout", "-a=maybe"},
       "invalid boolean value \"maybe\" for -a: parse error\n" + logoutListing, 2},
      {{"change-password", "-t=\xff"},
       "invalid boolean value \"\\xff\" for -t: parse error\n" + changePasswordListing, 2},
  };
  for (const RunCase& c : cases) {
    SCOPED_TRACE(describe(c.args));
    // A new home for each run, so that the check for .vorly.json below cannot be affected by an
    // earlier run.
    testing_support::TempDir home;
    testing_support::RunOptions options;
    options.home = home.path();
    options.serviceUrl = "https://127.0.0.1:9";
    testing_support::RunResult result = testing_support::runVorly(c.args, options);
    EXPECT_EQ(result.status, c.status);
    // Help goes to the error stream too, so standard output stays empty in every row.
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(testing_support::fileExists(home.path() + "/.vorly.json"));
  }
}

}  // namespace
