// update and ls: unit tables of padRight and decodeFileList, and black-box
// runs of vorly-test against a loopback fake service with a temporary HOME.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/api.hpp"
#include "tests/file_commands_fixture.hpp"

namespace file_commands {
namespace {

using testing_support::writeFile;

// ---- padRight ----

TEST(PadRight, PadsByBytesAndNeverCuts) {
  struct Case {
    std::string str, pad;
    std::size_t length;
    std::string expected;
  };
  // One below, exactly at and one above the width of 20 used for the key column, so an off-by-one
  // in the comparison shows up in one of the three.
  const std::string key19(19, 'k'), key20(20, 'k'), key21(21, 'k');
  std::string tenWide;
  // The escape is one letter in two bytes of UTF-8, so ten rounds give 20 bytes but only ten
  // letters. Padding that counted letters would add ten blanks here.
  for (int i = 0; i < 10; ++i) tenWide += "\xc3\xa4";
  // Tracing {"x", "ab", 4}: three bytes are missing, the filler repeats to "abab" and its first
  // three bytes give "xaba". With {"ab", "-=", 5} the three missing bytes are "-=-". A length of 0
  // or an empty filler leaves the text as it was.
  const Case cases[] = {
      {"vimrc", " ", 20, "vimrc" + std::string(15, ' ')},
      {key19, " ", 20, key19 + " "},
      {key20, " ", 20, key20},
      {key21, " ", 20, key21},
      {"", " ", 20, std::string(20, ' ')},
      {"", " ", 0, ""},
      {"x", " ", 0, "x"},
      // Two bytes per letter: padded to 20 bytes, so it looks shorter on screen.
      {"\xc3\xa4\xc3\xb6\xc3\xbc", " ", 20, "\xc3\xa4\xc3\xb6\xc3\xbc" + std::string(14, ' ')},
      // Ten two-byte letters are exactly 20 bytes.
      {tenWide, " ", 20, tenWide},
      {tenWide + "x", " ", 20, tenWide + "x"},
      // A longer filler is repeated and the result cut to the width.
      {"x", "ab", 4, "xaba"},
      {"ab", "-=", 5, "ab-=-"},
      {"abc", "xyz", 3, "abc"},
      // An empty filler cannot pad anything.
      {"ab", "", 5, "ab"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(api::padRight(c.str, c.pad, c.length), c.expected) << c.str << "|" << c.pad << "|" << c.length;
  }
}

// ---- decodeFileList ----

using Listed = std::vector<std::pair<std::string, std::string>>;

// Flattens the decoded entries into plain pairs, which compare with == and which GoogleTest can
// print when a case fails. Order and duplicates are kept, so the comparisons check both.
Listed decoded(const std::string& body) {
  Listed out;
  for (const api::updateResponse& entry : api::decodeFileList(body)) {
    out.emplace_back(entry.Key, entry.DefaultPath);
  }
  return out;
}

TEST(DecodeFileList, ReadsEntriesInOrder) {
  struct Case {
    std::string body;
    Listed expected;
  };
  // The decoder is lenient about members but not about the text as a whole. A wrong kind of value
  // empties just that field, and an element that is no object still takes its place in the list,
  // so [null,5,"text",[],{...}] gives five entries and not one.
  const Case cases[] = {
      {R"([{"key":"vimrc","defaultPath":"~/.vimrc"},{"key":"zshrc","defaultPath":"~/.zshrc"}])",
       {{"vimrc", "~/.vimrc"}, {"zshrc", "~/.zshrc"}}},
      {" \n[ {\"defaultPath\" : \"p\" , \"key\" : \"k\"} ]\n ", {{"k", "p"}}},
      // Names match without regard to letter case; other members are ignored.
      {R"([{"KEY":"a","DefaultPATH":"b","size":12,"extra":{"key":"no"}}])", {{"a", "b"}}},
      // An exact name after a folded one: the later member wins, as each sets the field.
      {R"([{"Key":"first","key":"second"}])", {{"second", ""}}},
      // Missing members, nulls and members of another kind leave fields empty.
      {R"([{"key":"only"},{"defaultPath":"~/p"},{"key":null,"defaultPath":5},{}])",
       {{"only", ""}, {"", "~/p"}, {"", ""}, {"", ""}}},
      {R"([{"key":["a"],"defaultPath":{"x":"y"}},{"key":true}])", {{"", ""}, {"", ""}}},
      // Elements that are not objects still count, with empty fields.
      {R"([null,5,"text",[],{"key":"k","defaultPath":"d"}])",
       {{"", ""}, {"", ""}, {"", ""}, {"", ""}, {"k", "d"}}},
      // Texts are taken as they are: blanks, escapes, duplicates.
      {R"([{"key":" vimrc ","defaultPath":"a\u003cb\tc"},{"key":" vimrc "}])",
       {{" vimrc ", "a<b\tc"}, {" vimrc ", ""}}},
      {"[{\"key\":\"\xc3\xa9t\xc3\xa9\",\"defaultPath\":\"~/\xe2\x82\xac\"}]",
       {{"\xc3\xa9t\xc3\xa9", "~/\xe2\x82\xac"}}},
      // Ignored members may hold numbers of any magnitude, nested as deep as they like.
      {R"([{"key":"a","size":1e999,"defaultPath":"p","delta":-1e400}])", {{"a", "p"}}},
      {"[{\"key\":\"a\",\"deep\":" + std::string(100'000, '[') + std::string(100'000, ']') + "}]",
       {{"a", ""}}},
      // A number out of range where a text belongs leaves that field empty.
      {R"([{"key":1e999,"defaultPath":"p"}])", {{"", "p"}}},
      // A byte that is not UTF-8 reads as U+FFFD.
      {"[{\"key\":\"a\xff\x62\"}]", {{"a\xef\xbf\xbd" "b", ""}}},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.body), c.expected) << c.body;
}

// One syntax error discards the complete entries before it too: [{"key":"a"}]x gives nothing, not
// the entry "a". Compare the sizes 1e999 and 1e99e9: the first is well-formed JSON merely out of
// range and is accepted in the test above, the second is no JSON number and empties the result.
TEST(DecodeFileList, BodiesThatAreNotOneArrayGiveNoEntries) {
  const std::vector<std::string> bodies = {
      "", "   ", "[]", "null", "{}", R"({"key":"a","defaultPath":"b"})", "\"[]\"", "42", "true",
      R"([{"key":"a","defaultPath":"b"})",   // truncated
      R"([{"key":"a","defaultPath":"b"},)",  // truncated after a comma
      R"([{"key":"a"}] [{"key":"b"}])",      // a second value after the array
      R"([{"key":"a"}]x)",
      "[{'key':'a'}]",
      R"([{"key":"a","size":1e99e9}])",
      "[{\"key\":\"a\",\"deep\":" + std::string(100'000, '[') + "}]",
  };
  for (const std::string& body : bodies) EXPECT_TRUE(decoded(body).empty()) << body;
}

// ---- update ----

using UpdateTest = FileCommandTest;
using ListTest = FileCommandTest;

// The status and content type stay the same even for bodies that are not JSON, so the tests using
// this differ in the body alone.
ScriptedAnswer listAnswer(const std::string& body) {
  return {200, "", {{"Content-Type", "application/json"}}, body};
}

// Both worked examples pair this list with a registry that holds only vimrc, which makes zshrc the
// one unregistered key.
const char* kTwoFiles = R"([{"key":"vimrc","defaultPath":"~/.vimrc"},{"key":"zshrc","defaultPath":"~/.zshrc"}])";

// Covers the whole path of one update: request with the stored token, prompt for the unknown key,
// blank answer, registry saved.
TEST_F(UpdateTest, WorkedExampleRegistersTheNewKeyAtItsDefaultPath) {
  writeRegistry(registryText("tok", {{"vimrc", "~/config/vimrc"}}));
  service_.answerAlways(listAnswer(kTwoFiles));
  // The second argument is the standard input. A blank line accepts the default path shown in the
  // parentheses.
  RunResult result = run({"update"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  // The closing message follows the prompt on the same line because the program prints no line
  // break after a prompt. At a terminal the user's own Enter supplies it; piped input is not
  // echoed.
  EXPECT_EQ(result.out,
            "New file found: zshrc.\n"
            "Enter local path for the file (~/.zshrc): Vorly registry updated successfully.\n");
  EXPECT_EQ(result.err, "");
  // The known key keeps its local path although the service reports ~/.vimrc as its default, and
  // the new entry goes after the existing ones.
  EXPECT_EQ(registry(), registryText("tok", {{"vimrc", "~/config/vimrc"}, {"zshrc", "~/.zshrc"}}));

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/files");
  // The token is sent bare, with no scheme such as "Bearer" before it.
  EXPECT_EQ(request.header("Authorization"), "tok");
  EXPECT_EQ(request.body, "");
  // Nothing is downloaded: no file appears.
  EXPECT_FALSE(testing_support::fileExists(homeDir() + "/.zshrc"));
}

// Four keys meet three lines of input. The prompts must share one reader of standard input: if
// each prompt buffered for itself, the first could swallow the answers meant for the later ones.
TEST_F(UpdateTest, TwoNewKeysAreAnsweredFromOnePipedInput) {
  TempDir elsewhere;
  ::mkdir((homeDir() + "/work").c_str(), 0755);
  service_.answerAlways(listAnswer(
      R"([{"key":"a","defaultPath":"~/.a"},{"key":"b","defaultPath":"~/.b"},{"key":"c","defaultPath":"~/.c"},)"
      R"({"key":"d","defaultPath":"~/.d"}])"));
  // Relative from the working directory, "~" as typed (trimmed), absolute outside home, end of input.
  const std::string input = "dotfiles/a\n  ~/x/b  \n" + elsewhere.path() + "/c/../c2\n";
  // The third argument is the working directory, which relative answers start from: "dotfiles/a"
  // typed in ~/work is stored as ~/work/dotfiles/a. The directory "c" in the third answer does not
  // exist, so "c/../c2" has to be reduced as text. The fourth prompt finds the input at its end
  // and takes the default, as a blank line would.
  RunResult result = run({"update"}, input, homeDir() + "/work");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "New file found: a.\nEnter local path for the file (~/.a): "
            "New file found: b.\nEnter local path for the file (~/.b): "
            "New file found: c.\nEnter local path for the file (~/.c): "
            "New file found: d.\nEnter local path for the file (~/.d): "
            "Vorly registry updated successfully.\n");
  // No registry before: written new, with the empty token.
  EXPECT_EQ(registry(), registryText("", {{"a", "~/work/dotfiles/a"},
                                          {"b", "~/x/b"},
                                          {"c", elsewhere.path() + "/c2"},
                                          {"d", "~/.d"}}));
}

// Keys are checked against the registry as it grows during the run, so an entry made for one item
// of the list already counts for the next.
TEST_F(UpdateTest, DuplicateAndBlankKeys) {
  writeRegistry(registryText("", {{"vimrc", "~/v"}}));
  service_.answerAlways(listAnswer(
      R"([{"key":"dup","defaultPath":"~/first"},{"key":"dup","defaultPath":"~/second"},)"
      R"({"key":" spaced\t","defaultPath":"~/s"},{"key":" vimrc","defaultPath":"~/.vimrc"}])"));
  // Three blank lines for four list items, because the second "dup" raises no prompt.
  RunResult result = run({"update"}, "\n\n\n");
  EXPECT_EQ(result.status, 0) << result.err;
  // The second "dup" finds the entry made for the first. A key with blanks is
  // shown and looked up as received (so " vimrc" is not "vimrc"), and recorded trimmed.
  EXPECT_EQ(result.out,
            "New file found: dup.\nEnter local path for the file (~/first): "
            "New file found:  spaced\t.\nEnter local path for the file (~/s): "
            "New file found:  vimrc.\nEnter local path for the file (~/.vimrc): "
            "Vorly registry updated successfully.\n");
  // The registry ends up with two entries named vimrc: the lookup of " vimrc" with its blank found
  // nothing, and trimming on storing then gave it the same name as the existing entry.
  EXPECT_EQ(registry(),
            registryText("", {{"vimrc", "~/v"}, {"dup", "~/first"}, {"spaced", "~/s"}, {"vimrc", "~/.vimrc"}}));
}

// An update with nothing to ask about still saves, which brings a hand-edited registry into the
// usual layout and drops members the program does not know, here "x".
TEST_F(UpdateTest, NothingNewStillRewritesTheRegistry) {
  const std::string handEdited =
      "{\"accessToken\":\"t\",\"configs\":[{\"key\":\"vimrc\",\"path\":\"~/v\"}],\"x\":1}";
  // A truncated or empty body counts as a list without entries and not as a failure, so the status
  // stays 0. The last body is a proper list whose one key is already registered.
  const std::vector<std::string> bodies = {"[]", "null", "{}", "[{\"key\":\"vimrc\"", "",
                                           R"([{"key":"vimrc","defaultPath":"~/.vimrc"}])"};
  for (const std::string& body : bodies) {
    // The file has to be reset in each round, since the run before has already rewritten it.
    // Without this only the first body would start from the hand-edited text.
    writeRegistry(handEdited);
    service_.answerAlways(listAnswer(body));
    // The extra options change nothing: "-h" shows no help here and "-k" selects no key.
    RunResult result = run({"update", "-k", "ignored", "-h"});
    EXPECT_EQ(result.status, 0) << body << result.err;
    EXPECT_EQ(result.out, "Vorly registry updated successfully.\n") << body;
    EXPECT_EQ(result.err, "") << body;
    EXPECT_EQ(registry(), registryText("t", {{"vimrc", "~/v"}})) << body;
  }
}

// A null list is read as an empty one, and saving replaces the null with a real array.
TEST_F(UpdateTest, RegistryWithoutAListGetsOneForTheNewKey) {
  writeRegistry("{\"accessToken\":\"t\",\"configs\":null}");
  service_.answerAlways(listAnswer(R"([{"key":"k","defaultPath":"~/k"}])"));
  RunResult result = run({"update"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(registry(), registryText("t", {{"k", "~/k"}}));
}

// The save happens even with no entry to store, so the file comes into being with an empty token
// and an empty list.
TEST_F(UpdateTest, WithoutRegistryAnEmptyListWritesANewOne) {
  service_.answerAlways(listAnswer("[]"));
  RunResult result = run({"update"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(registry(), registryText("", {}));
}

TEST_F(UpdateTest, FailedRequestAsksNothingAndStoresNothing) {
  // Saving would turn the null into an array, as the test above shows, so an unchanged text proves
  // that nothing was written.
  const std::string before = "{\"accessToken\":\"t\",\"configs\":null}";
  writeRegistry(before);
  service_.answerAlways({401, "", {}, "Invalid token"});
  // An answer lies ready on standard input, so a prompt shown by mistake would not fail for lack
  // of input but would show in the output.
  RunResult result = run({"update"}, "answer\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The message joins the status code, its standard reason phrase and the body of the answer.
  EXPECT_EQ(result.err, "Update failed: 401 Unauthorized. Invalid token\n");
  EXPECT_EQ(registry(), before);
}

// ---- ls ----

const std::string kHeading = "The following files are tracked by Vorly:\n\n";

// The expected key column, built apart from api::padRight so that a mistake there cannot hide. The
// size is tested before subtracting because 20 - size is unsigned and would wrap to a huge count
// for longer keys.
std::string padded(const std::string& key) {
  return key + std::string(key.size() < 20 ? 20 - key.size() : 0, ' ');
}
// Starts with a line break, which leaves an empty line after the last row, and has none at its
// end, so the output of ls stops right after the full stop.
const std::string kNotice =
    "\nINFO: You have files in your account not registered locally. Run 'vorly update' to sync file list.";

TEST_F(ListTest, WorkedExample) {
  const std::string before = registryText("tok", {{"vimrc", "~/config/vimrc"}});
  writeRegistry(before);
  service_.answerAlways(listAnswer(kTwoFiles));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  // A row is the padded key, a tab and the paths in parentheses. "local:" appears only for a
  // registered key, and one key without it is enough to bring the notice.
  EXPECT_EQ(result.out, kHeading +
                            "vimrc" + std::string(15, ' ') + "\t(default: ~/.vimrc local: ~/config/vimrc)\n" +
                            "zshrc" + std::string(15, ' ') + "\t(default: ~/.zshrc)\n" + kNotice);
  EXPECT_EQ(result.err, "");
  // Unlike update, ls only reads the registry, even when the list holds a new key.
  EXPECT_EQ(registry(), before);

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/files");
  EXPECT_EQ(request.header("Authorization"), "tok");
}

TEST_F(ListTest, KeyColumnIsPaddedByBytes) {
  // The last key is two letters in four bytes, so it gets 16 blanks, not 18. The 21-byte key gets
  // none, and the tab after the column still separates it from its paths.
  const std::string key19(19, 'a'), key20(20, 'b'), key21(21, 'c'), wide = "\xc3\xa4\xc3\xb6";
  writeRegistry(registryText("", {{key19, "~/19"}, {key20, "~/20"}, {key21, "~/21"}, {wide, "~/w"}}));
  service_.answerAlways(listAnswer("[{\"key\":\"" + key19 + "\",\"defaultPath\":\"d\"},{\"key\":\"" + key20 +
                                   "\",\"defaultPath\":\"d\"},{\"key\":\"" + key21 +
                                   "\",\"defaultPath\":\"d\"},{\"key\":\"" + wide + "\",\"defaultPath\":\"d\"}]"));
  // The "-k" option does not filter: all four rows are still expected.
  RunResult result = run({"ls", "-k", "x"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Every key registered: the output ends with the last line's ")\n".
  EXPECT_EQ(result.out, kHeading +
                            key19 + " \t(default: d local: ~/19)\n" +
                            key20 + "\t(default: d local: ~/20)\n" +
                            key21 + "\t(default: d local: ~/21)\n" +
                            wide + std::string(16, ' ') + "\t(default: d local: ~/w)\n");
}

// ls shows one row per received item, where update asks about a repeated key once. " vimrc" with
// its blank matches no registered key, so it has no local path, while both rows for vimrc show the
// same one.
TEST_F(ListTest, DuplicatesAndBlankKeysAreListedAsReceived) {
  writeRegistry(registryText("", {{"vimrc", "~/v"}}));
  service_.answerAlways(listAnswer(
      R"([{"key":"new","defaultPath":"~/n"},{"key":"new","defaultPath":"~/n2"},{"key":" vimrc","defaultPath":""},)"
      R"({"key":"vimrc","defaultPath":"~/.vimrc"},{"key":"vimrc","defaultPath":"~/again"}])"));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeading +
                            "new" + std::string(17, ' ') + "\t(default: ~/n)\n" +
                            "new" + std::string(17, ' ') + "\t(default: ~/n2)\n" +
                            " vimrc" + std::string(14, ' ') + "\t(default: )\n" +
                            "vimrc" + std::string(15, ' ') + "\t(default: ~/.vimrc local: ~/v)\n" +
                            "vimrc" + std::string(15, ' ') + "\t(default: ~/again local: ~/v)\n" + kNotice);
}

// With no entries there is no unregistered key either, so the notice is absent as well.
TEST_F(ListTest, BodiesThatAreNotArraysGiveTheHeadingAlone) {
  for (const std::string body : {"[]", "null", "{}", "[{\"key\":\"a\"", ""}) {
    service_.answerAlways(listAnswer(body));
    RunResult result = run({"ls"});
    EXPECT_EQ(result.status, 0) << body << result.err;
    EXPECT_EQ(result.out, kHeading) << body;
  }
  // Never stored, not even when there was no registry file.
  EXPECT_FALSE(registryExists());
}

TEST_F(ListTest, WithoutRegistryEveryKeyIsUnregisteredAndNothingIsWritten) {
  service_.answerAlways(listAnswer(R"([{"key":"k","defaultPath":"~/k"}])"));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeading + "k" + std::string(19, ' ') + "\t(default: ~/k)\n" + kNotice);
  // Without a registry there is no token, yet the request is still made.
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.header("Authorization"), "");
  EXPECT_FALSE(registryExists());
}

TEST_F(ListTest, RegistryWithoutAListHasNothingRegistered) {
  const std::string before = "{\"accessToken\":\"t\",\"configs\":null}";
  writeRegistry(before);
  service_.answerAlways(listAnswer(R"([{"key":"k","defaultPath":"~/k"}])"));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, kHeading + "k" + std::string(19, ' ') + "\t(default: ~/k)\n" + kNotice);
  EXPECT_EQ(registry(), before);
}

// What the reader ignores may be nested a hundred thousand levels deep or hold
// numbers beyond any double, in the registry and in the file list alike.
TEST_F(ListTest, IgnoredMembersOfAnyDepthAndMagnitudeAreSkipped) {
  // Deep enough that a reader calling itself once per level would be likely to exhaust the stack,
  // so skipping must work without such recursion.
  constexpr int kDepth = 100'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  // The deep member and the huge number stand before the token and the entries, so the reader must
  // find its way out of them to get at what it needs. The token checked at the end shows that it
  // did.
  writeRegistry("{\"x\":" + deep + ",\"n\":1e999,\"accessToken\":\"tok\",\"configs\":[{\"key\":\"vimrc\","
                "\"path\":\"~/v\",\"size\":-1e400}]}");
  service_.answerAlways(listAnswer(R"([{"key":"vimrc","defaultPath":"~/.vimrc","size":1e999},)"
                                   R"({"key":"zshrc","defaultPath":"~/.zshrc","deep":)" + deep + "}]"));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, kHeading +
                            "vimrc" + std::string(15, ' ') + "\t(default: ~/.vimrc local: ~/v)\n" +
                            "zshrc" + std::string(15, ' ') + "\t(default: ~/.zshrc)\n" + kNotice);
  EXPECT_EQ(onlyRequest().header("Authorization"), "tok");
}

// Here the nesting is left unclosed, so the registry is not JSON. The third text is well-formed
// but has a number where the token belongs: the registry rejects that, while the file list would
// just leave the field empty.
TEST_F(ListTest, DeeplyNestedMalformedRegistryIsCorruptNotACrash) {
  const std::string kCorrupt = "Unable to read config file. May be corrupted.\n";
  const std::string kRegistries[] = {"{\"x\":" + std::string(100'000, '[') + "}",
                                     "{\"x\":" + std::string(100'000, '{') + "}",
                                     "{\"accessToken\":1e999}"};
  for (const std::string& registry : kRegistries) {
    // Only the start of the text goes into the trace, which keeps a hundred thousand brackets out
    // of a failure message.
    SCOPED_TRACE(registry.substr(0, 12));
    writeRegistry(registry);
    RunResult result = run({"ls"});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, kCorrupt);
  }
  // The registry is read before the service is contacted, so a corrupt one causes no request.
  EXPECT_TRUE(requests().empty());
}

// Far more than one block of output: every line whole and in order, each
// registered key with the path of its first entry.
TEST_F(ListTest, ALongListingComesWholeAndInOrder) {
  constexpr int kFiles = 10'000;
  Entries registered;
  std::string body = "[";
  std::string expected = kHeading;
  for (int i = 0; i < kFiles; ++i) {
    std::string key = "file" + std::to_string(i);
    // Even numbers are registered and odd ones are not. The row for file0 ends in "local:
    // ~/local/file0)" and the one for file1 has no local path.
    if (i % 2 == 0) registered.push_back({key, "~/local/" + key});
    if (i > 0) body += ",";
    body += "{\"key\":\"" + key + "\",\"defaultPath\":\"~/" + key + "\"}";
    expected += padded(key) + "\t(default: ~/" + key + (i % 2 == 0 ? " local: ~/local/" + key : "") + ")\n";
  }
  // A second entry for a key that is already registered. The expected text still has
  // ~/local/file0, so the first match must win even if the lookup is built as an index.
  registered.push_back({"file0", "~/second"});
  writeRegistry(registryText("tok", registered));
  service_.answerAlways(listAnswer(body + "]"));
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // Comparing the sizes first gives a short, readable failure. The contents are then compared
  // inside EXPECT_TRUE, which does not print two texts of ten thousand lines.
  EXPECT_EQ(result.out.size(), expected.size() + kNotice.size());
  EXPECT_TRUE(result.out == expected + kNotice);
}

// The heading must not be printed before the answer has arrived, or a failure would leave it on
// standard output.
TEST_F(ListTest, FailedRequestWritesNothingToStandardOutput) {
  service_.answerAlways({500, "", {}, ""});
  RunResult result = run({"ls"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The blank before the line break is what remains of the message when the body is empty.
  EXPECT_EQ(result.err, "List failed: 500 Internal Server Error. \n");
  EXPECT_FALSE(registryExists());
}

}  // namespace
}  // namespace file_commands
