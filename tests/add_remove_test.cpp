// Black-box tests of add and rm: vorly-test against a loopback fake service,
// with a temporary HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/file_commands_fixture.hpp"

namespace file_commands {
namespace {

using testing_support::readFile;
using testing_support::writeFile;

using AddTest = FileCommandTest;
using RemoveTest = FileCommandTest;
using CorruptRegistryTest = FileCommandTest;

// An empty value counts as a missing one, so an absent option and an empty one end in the same
// message, as does a bare word where an option belongs.
TEST_F(AddTest, RefusesMissingOrEmptyValuesWithoutReadingAnything) {
  const std::vector<std::vector<std::string>> cases = {
      {"add"},
      {"add", "-k", "vimrc"},
      {"add", "-f", "x"},
      {"add", "-k", "", "-f", "x"},
      {"add", "-k", "vimrc", "-f="},
      {"add", "-k", "-f", "x"},  // -k takes "-f" as its value; x ends the options
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Please specify at least a key and a file path.\n");
  }
  // Checked once after the loop because the home and the fake service last for the whole test: a
  // registry or a request left by any of the cases would still be seen here.
  EXPECT_FALSE(registryExists());
  EXPECT_TRUE(requests().empty());
}

TEST_F(AddTest, RefusesRegisteredKeyBeforeTouchingTheFile) {
  const std::string before = registryText("tok", {{"vimrc", "~/.vimrc"}});
  writeRegistry(before);
  // The file does not exist, so a run that opened it first would report an unreadable path.
  // Getting the message about the key instead shows which check comes first.
  RunResult result = run({"add", "-k", "vimrc", "-f", "does-not-exist"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Add failed: This key already exists in your local registry. Try running 'vorly push -k vimrc' "
            "instead.\n");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry(), before);
}

// HTTP drops blanks around a header value, so the service would store such a
// key without them while this machine recorded it with them: the key could
// then never be pushed, pulled or removed.
TEST_F(AddTest, RefusesKeyWithWhiteSpaceAtEitherEndBeforeTouchingTheFile) {
  // Needed only by the accepted run at the end; the refused ones name a file that does not exist.
  writeFile(homeDir() + "/.vimrc", "v");
  // The last key ends in the UTF-8 bytes of a no-break space (U+00A0), so the check must know
  // white space beyond ASCII. Looking only for blanks and tabs would let that key pass.
  for (const std::string key : {" vimrc", "vimrc ", "\tvimrc", "vimrc\xc2\xa0"}) {
    RunResult result = run({"add", "-k", key, "-f", "does-not-exist"});
    EXPECT_EQ(result.status, 1) << key;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Add failed: A key must not begin or end with white space.\n");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());

  // White space inside a key is allowed. This run succeeds, and its upload is the single request
  // of the whole test because the four refused runs sent none.
  RunResult inner = run({"add", "-k", "my vimrc", "-f", ".vimrc"});
  EXPECT_EQ(inner.status, 0) << inner.err;
  EXPECT_EQ(requests().size(), 1u);
}

TEST_F(AddTest, UploadsFileAndRecordsHomeRelativePath) {
  ::mkdir((homeDir() + "/proj").c_str(), 0755);
  // The length is given because the text holds a zero byte, where construction from the literal
  // alone would stop. The 28 bytes are the 27 written ones and the literal's closing zero, so the
  // upload must also keep a zero at its very end. A larger count would read past the literal.
  const std::string content("line one\r\nbinary \0\xff\xfe bytes\n", 28);
  writeFile(homeDir() + "/proj/notes.txt", content);
  writeRegistry(registryText("tok-1", {{"vimrc", "~/.vimrc"}}));

  // Keys are case-sensitive: Vimrc is not vimrc.
  RunResult result = run({"add", "-k", "Vimrc", "-f", "notes.txt"}, "", homeDir() + "/proj");
  EXPECT_EQ(result.status, 0) << result.err;
  // The message repeats the path as typed, while the service and the registry get the resolved
  // one.
  EXPECT_EQ(result.out, "Added Vimrc (notes.txt)\n");
  EXPECT_EQ(result.err, "");

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/files");
  EXPECT_EQ(request.header("Authorization"), "tok-1");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  EXPECT_EQ(request.header("Key"), "Vimrc");
  // Typed in HOME/proj, notes.txt stands for HOME/proj/notes.txt. That lies below HOME, so the
  // home part is replaced by "~", which keeps the path usable on a machine with another home
  // directory.
  EXPECT_EQ(request.header("Default-Path"), "~/proj/notes.txt");
  EXPECT_EQ(request.body, content);
  // The new entry goes after the old one, and the token is kept.
  EXPECT_EQ(registry(), registryText("tok-1", {{"vimrc", "~/.vimrc"}, {"Vimrc", "~/proj/notes.txt"}}));
}

TEST_F(AddTest, RecordsCleanedAbsolutePathOutsideHome) {
  TempDir elsewhere;
  writeFile(elsewhere.path() + "/b.txt", "b");
  // There is no directory "a" here, so opening the path as typed would fail. The run succeeds
  // because "./a/../b.txt" is first reduced to "b.txt" as text, without asking the file system.
  RunResult result = run({"add", "-k", "b", "-f", "./a/../b.txt"}, "", elsewhere.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Added b (./a/../b.txt)\n");

  RecordedRequest request = onlyRequest();
  // Outside HOME there is no "~" form, so the full absolute path is sent and recorded.
  EXPECT_EQ(request.header("Default-Path"), elsewhere.path() + "/b.txt");
  EXPECT_EQ(request.body, "b");
  // No registry before: a new one with an empty token.
  EXPECT_EQ(registry(), registryText("", {{"b", elsewhere.path() + "/b.txt"}}));
}

// Reading zero bytes must not be mistaken for a failed read: an empty file is a valid upload.
TEST_F(AddTest, EmptyFileIsUploadedEmpty) {
  writeFile(homeDir() + "/.empty", "");
  RunResult result = run({"add", "-k", "e", "-f", homeDir() + "/.empty"});
  EXPECT_EQ(result.status, 0) << result.err;
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.body, "");
  // An absolute path is shortened too when it lies below HOME.
  EXPECT_EQ(request.header("Default-Path"), "~/.empty");
}

TEST_F(AddTest, UnreadableFileNamesItsAbsolutePathAndSendsNothing) {
  ::mkdir((homeDir() + "/dir").c_str(), 0755);
  // The typed member is the value of -f, and shown is the path the message must name: absolute and
  // cleaned. So "./sub/../missing" gives HOME/missing, although "sub" does not exist either. No
  // working directory is passed to run(), and the expected paths are relative to HOME.
  struct Case {
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {"missing", homeDir() + "/missing"},
      {"./sub/../missing", homeDir() + "/missing"},
      // A leading "~" is not expanded: it names a directory called "~".
      {"~/missing", homeDir() + "/~/missing"},
      // A directory opens but cannot be read: never uploaded.
      {"dir", homeDir() + "/dir"},
  };
  const std::string before = registryText("tok", {});
  writeRegistry(before);
  for (const Case& c : cases) {
    RunResult result = run({"add", "-k", "k", "-f", c.typed});
    EXPECT_EQ(result.status, 1) << c.typed;
    EXPECT_EQ(result.out, "") << c.typed;
    EXPECT_EQ(result.err, "Add failed: Unable to read " + c.shown + "\n") << c.typed;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry(), before);
}

TEST_F(AddTest, FileWithoutReadPermissionIsUnreadable) {
  writeFile(homeDir() + "/secret", "s");
  ::chmod((homeDir() + "/secret").c_str(), 0200);
  // Root can read a file whatever its mode, so in a test run as root the upload would succeed.
  // Running the program without privileges makes the mode count.
  RunResult result = run({"add", "-k", "k", "-f", "secret"}, "", "", {}, /*unprivileged=*/true);
  if (result.status == testing_support::kUnreachableAsNobody) {
    GTEST_SKIP() << "vorly-test is out of reach of user nobody";
  }
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "Add failed: Unable to read " + homeDir() + "/secret\n");
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());
}

TEST_F(AddTest, RefusedUploadLeavesRegistryAsItWas) {
  // Hand-edited layout: a failure must not even rewrite it.
  const std::string before = "{\"accessToken\":\"tok\",\"configs\":[{\"key\":\"a\",\"path\":\"~/a\"}]}\n";
  writeRegistry(before);
  writeFile(homeDir() + "/.zshrc", "z");
  // This answer holds for every request until the second answerAlways below replaces it.
  service_.answerAlways({500, "", {}, "disk full"});
  RunResult result = run({"add", "-k", "zshrc", "-f", ".zshrc"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The message is built from the status number, its standard phrase and the body of the answer.
  EXPECT_EQ(result.err, "Add failed: 500 Internal Server Error. disk full\n");
  EXPECT_EQ(requests().size(), 1u);
  // The entry is recorded only after the service has accepted the upload. Writing it earlier would
  // leave a key that is registered here but has no file in the account.
  EXPECT_EQ(registry(), before);

  // So trying again uploads again rather than calling the key known.
  service_.answerAlways({200, "", {}, ""});
  result = run({"add", "-k", "zshrc", "-f", ".zshrc"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The successful retry does rewrite the file: the entry for "a" keeps its place, and the
  // hand-edited line takes vorly's own layout.
  EXPECT_EQ(registry(), registryText("tok", {{"a", "~/a"}, {"zshrc", "~/.zshrc"}}));
}

// A registry that cannot be decoded stops every file command before its request.
TEST_F(CorruptRegistryTest, StopsEveryFileCommandBeforeItsRequest) {
  // This is valid JSON, but configs is an object where a list is expected, so checking the syntax
  // alone would not stop the commands.
  const std::string corrupt = "{\"accessToken\": \"t\", \"configs\": {}}";
  writeRegistry(corrupt);
  // The file exists, so add has no other reason to fail than the registry.
  writeFile(homeDir() + "/x", "x");
  const std::vector<std::vector<std::string>> cases = {
      {"add", "-k", "a", "-f", "x"}, {"rm", "-k", "a"}, {"push", "-k", "a"},
      {"pull", "-k", "a"}, {"update"}, {"ls"},
  };
  for (const auto& args : cases) {
    // The input would answer a question asked too early, and that question would then show up in
    // the output, which must be empty.
    RunResult result = run(args, "answer\n");
    EXPECT_EQ(result.status, 1) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_EQ(result.err, "Unable to read config file. May be corrupted.\n") << args[0];
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry(), corrupt);
}

TEST_F(RemoveTest, RefusesMissingKey) {
  // An empty value counts as no key, and a bare word is not taken for one. After "--" the options
  // have ended, so the "-k" that follows it is not read as an option.
  const std::vector<std::vector<std::string>> cases = {
      {"rm"}, {"rm", "-k="}, {"rm", "vimrc"}, {"rm", "--", "-k", "v"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Please specify a key.\n");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());
}

TEST_F(RemoveTest, RegisteredKeyIsDeletedAndForgottenButTheFileStays) {
  writeFile(homeDir() + "/.b", "keep me");
  writeRegistry(registryText("tok", {{"a", "~/.a"}, {"b", "~/.b"}, {"c", "~/.c"}}));
  RunResult result = run({"rm", "-k", "b"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Removed b.\n");
  EXPECT_EQ(result.err, "");

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "DELETE");
  // The key travels in the request path here, whereas add sends it in a Key header.
  EXPECT_EQ(request.target, "/files/b");
  EXPECT_EQ(request.header("Authorization"), "tok");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.headerCount("Content-Type"), 0);
  // The entries around the removed one keep their order.
  EXPECT_EQ(registry(), registryText("tok", {{"a", "~/.a"}, {"c", "~/.c"}}));
  EXPECT_EQ(readFile(homeDir() + "/.b"), "keep me");
}

TEST_F(RemoveTest, UnregisteredKeyIsStillDeletedAndRegistryRewritten) {
  writeRegistry("{\"accessToken\":\"tok\",\"configs\":[{\"key\":\"a\",\"path\":\"~/.a\"}]}");
  // Keys differ by case, so "A" is not the registered "a". The delete is sent all the same, since
  // the account can hold keys this machine has never recorded, and the entry for "a" must survive.
  RunResult result = run({"rm", "-k", "A"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Removed A.\n");
  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.target, "/files/A");
  // Stored again, in vorly's own layout, with the same entries.
  EXPECT_EQ(registry(), registryText("tok", {{"a", "~/.a"}}));
}

TEST_F(RemoveTest, FailedDeleteLeavesTheEntry) {
  const std::string before = registryText("tok", {{"a", "~/.a"}});
  writeRegistry(before);
  // The service is asked before the registry is changed, so when it refuses, even with 404, the
  // entry stays and the command can be tried again.
  service_.answerAlways({404, "", {}, "no such file"});
  RunResult result = run({"rm", "-k", "a"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Removal failed: 404 Not Found. no such file\n");
  EXPECT_EQ(registry(), before);
}

TEST_F(RemoveTest, DuplicateKeyDropsOnlyTheFirst) {
  // Two entries share one key. A single rm takes out "~/one" and leaves "~/two", so code that
  // erased every match would fail here.
  writeRegistry(registryText("", {{"vimrc", "~/one"}, {"x", "~/x"}, {"vimrc", "~/two"}}));
  RunResult result = run({"rm", "-k", "vimrc"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(registry(), registryText("", {{"x", "~/x"}, {"vimrc", "~/two"}}));
}

TEST_F(RemoveTest, RemovingTheOnlyEntryLeavesAnEmptyList) {
  writeRegistry(registryText("t", {{"k", "~/k"}}));
  RunResult result = run({"rm", "-k", "k"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The registry file remains, with its token and an empty list, rather than being deleted with
  // its last entry.
  EXPECT_EQ(registry(), registryText("t", {}));
}

}  // namespace
}  // namespace file_commands
