// Black-box tests of push and pull, and of how keys travel in URLs: vorly-test
// against a loopback fake service, with a temporary HOME.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/file_commands_fixture.hpp"

namespace file_commands {
namespace {

using testing_support::fileExists;
using testing_support::readFile;
using testing_support::writeFile;

using PushTest = FileCommandTest;
using PullTest = FileCommandTest;
using KeyInUrlTest = FileCommandTest;

// Has no newline at either end. The tests compare standard output as a whole, so for a new key
// this text must follow the prompt's closing "): " directly.
constexpr const char* kWriteFailureAdvice =
    "Unable to write file\n\nMaybe one of these will help:\n"
    "- Manually editing the vorly configuration file to select a new local dir.\n"
    "- Re-running as an administrator.";

// Content with every byte value, line ends of both kinds and NULs.
std::string binaryContent() {
  // The 14 bytes of text plus the 256 from the loop make 270. The loop's first byte is NUL, which
  // stays in the string because single chars are appended and no C string is involved.
  std::string content = "first\r\nsecond\n";
  for (int i = 0; i < 256; ++i) content += static_cast<char>(i);
  return content;
}

// A 200 answer with exactly one Default-Path header. Tests that need two such headers, none, or
// another status build the ScriptedAnswer themselves.
ScriptedAnswer fileAnswer(const std::string& body, const std::string& defaultPath) {
  return {200, "", {{"Default-Path", defaultPath}}, body};
}

// ---- push ----

TEST_F(PushTest, RefusesMissingKey) {
  // The key is missing in three ways: no option, an option with an empty value, and a bare word,
  // which push does not take as a key.
  const std::vector<std::vector<std::string>> cases = {{"push"}, {"push", "-k="}, {"push", "vimrc"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Please specify a key name.\n");
  }
  // The refusal must come before anything has an effect: no registry is created and no request
  // goes out.
  EXPECT_FALSE(registryExists());
  EXPECT_TRUE(requests().empty());
}

TEST_F(PushTest, UnregisteredKeySendsNothing) {
  const std::string before = registryText("tok", {{"vimrc", "~/.vimrc"}});
  // The registry holds "vimrc" and the command asks for "Vimrc", so this also fixes that keys are
  // compared with case. The file is created so that the refusal cannot come from a missing file.
  writeRegistry(before);
  writeFile(homeDir() + "/.vimrc", "x");
  RunResult result = run({"push", "-k", "Vimrc"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Push failed: Vimrc is not a known key. Add it with 'vorly add -k Vimrc -f PATH' first.\n");
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(registry(), before);
}

TEST_F(PushTest, FileThatCannotBeOpenedGivesTheKnownKeyTextWithThePathAsRecorded) {
  ::mkdir((homeDir() + "/dir").c_str(), 0755);
  // Each way of failing must give the same text, and the path must appear as it stands in the
  // registry: "~/dir" is reported as "~/dir", not with the home directory filled in.
  const std::vector<std::string> recordedPaths = {
      "~/.vimrc",           // deleted
      "~other/.vimrc",      // cannot be expanded
      "~/dir",              // a directory: opens, but cannot be read
      homeDir() + "/gone",  // absolute, missing
  };
  for (const std::string& recorded : recordedPaths) {
    const std::string before = registryText("tok", {{"vimrc", recorded}});
    writeRegistry(before);
    RunResult result = run({"push", "-k", "vimrc"});
    EXPECT_EQ(result.status, 1) << recorded;
    EXPECT_EQ(result.out, "") << recorded;
    EXPECT_EQ(result.err,
              "Push failed: vimrc is a known key but " + recorded +
                  " cannot be opened. You may need to edit the lumbrane configuration directly.\n")
        << recorded;
    EXPECT_EQ(registry(), before) << recorded;
  }
  // Checked once after the loop, since requests add up over the runs of a test: none of the four
  // paths may have led to a request, not even the directory, which opens and fails at the first
  // read.
  EXPECT_TRUE(requests().empty());
}

TEST_F(PushTest, UploadsTheWholeFileAndNeverRewritesTheRegistry) {
  // A hand-edited layout: push must leave it byte for byte.
  const std::string before =
      "{\"accessToken\": \"tok-2\", \"configs\": [{\"key\": \"vimrc\", \"path\": \"~/.vimrc\"}]}\n";
  // The spaces and the final newline are the point here. If push parsed the registry and stored it
  // again, as pull does, the layout would change and the comparison at the end would fail.
  writeRegistry(before);
  const std::string content = binaryContent();
  writeFile(homeDir() + "/.vimrc", content);

  RunResult result = run({"push", "-k", "vimrc"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pushed vimrc.\n");
  EXPECT_EQ(result.err, "");

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.target, "/files/vimrc");
  // The token is the whole header value, with no scheme word before it.
  EXPECT_EQ(request.header("Authorization"), "tok-2");
  EXPECT_EQ(request.header("Content-Type"), "text/plain");
  // Push names the key in the URL alone. The Key header belongs to pull, and a path is not sent
  // for a file that is already registered.
  EXPECT_EQ(request.headerCount("Default-Path"), 0);
  EXPECT_EQ(request.headerCount("Key"), 0);
  EXPECT_EQ(request.body, content);
  EXPECT_EQ(registry(), before);
}

TEST_F(PushTest, LargeAndEmptyFilesGoWhole) {
  std::string large;
  // Grows line by line to at least 3 MiB, with every fifth line ending in CR LF: i = 0 gives
  // "0\r\n", i = 1 gives "7919\n". The counter is long long because from i = 271182 the product no
  // longer fits a 32-bit int, and the loop runs past that point.
  for (long long i = 0; large.size() < (3u << 20); ++i) {
    large += std::to_string(i * 7919) + (i % 5 ? "\n" : "\r\n");
  }
  for (const std::string& content : {large, std::string()}) {
    writeFile(homeDir() + "/f", content);
    // Written anew for each content, with an empty token, so both uploads start from the same
    // state.
    writeRegistry(registryText("", {{"f", "~/f"}}));
    RunResult result = run({"push", "-k", "f"});
    EXPECT_EQ(result.status, 0) << result.err;
    // Must be the fatal form: back() on an empty vector is undefined, so the test has to stop here
    // if no request arrived.
    ASSERT_FALSE(requests().empty());
    EXPECT_EQ(requests().back().body.size(), content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content. The size
    // check before it already tells a short body from a changed one.
    EXPECT_TRUE(requests().back().body == content);
  }
}

TEST_F(PushTest, RefusedUploadIsReported) {
  const std::string before = registryText("", {{"f", "~/f"}});
  writeRegistry(before);
  writeFile(homeDir() + "/f", "x");
  service_.answerAlways({401, "", {}, "Not logged in"});
  RunResult result = run({"push", "-k", "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The message is put together from the status code, its standard reason phrase and the body of
  // the answer.
  EXPECT_EQ(result.err, "Push failed: 401 Unauthorized. Not logged in\n");
  EXPECT_EQ(registry(), before);
}

// ---- pull ----

TEST_F(PullTest, RefusesMissingKey) {
  // An empty value given as a separate argument counts as no key, just like a missing option.
  const std::vector<std::vector<std::string>> cases = {{"pull"}, {"pull", "-k", ""}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult result = run(args);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "Please specify at least a key name.\n");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(PullTest, KnownKeyIsWrittenWithoutAskingAndKeepsPermissionBits) {
  writeRegistry("{\"accessToken\":\"tok\",\"configs\":[{\"key\":\"vimrc\",\"path\":\"~/.vimrc\"}]}");
  writeFile(homeDir() + "/.vimrc", "local changes that are overwritten, and longer than the new content");
  ::chmod((homeDir() + "/.vimrc").c_str(), 0640);
  const std::string content = binaryContent();
  // The service offers a path other than the recorded one. For a known key the registry decides,
  // so "~/elsewhere" must be neither offered nor written.
  service_.answerAlways(fileAnswer(content, "~/elsewhere"));

  RunResult result = run({"pull", "-k", "vimrc"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pulled vimrc.\n");
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(readFile(homeDir() + "/.vimrc"), content);
  // Under the common umask 022 a newly created file would show 0644, so 0640 can only have come
  // from the file that was there before.
  EXPECT_EQ(permissionBits(homeDir() + "/.vimrc"), 0640u);
  EXPECT_FALSE(fileExists(homeDir() + "/elsewhere"));

  RecordedRequest request = onlyRequest();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/files/vimrc");
  EXPECT_EQ(request.header("Authorization"), "tok");
  // Pull sends the key twice: encoded in the URL and as it is in this header.
  EXPECT_EQ(request.header("Key"), "vimrc");
  EXPECT_EQ(request.body, "");
  // Stored again with the same entries, in vorly's layout.
  EXPECT_EQ(registry(), registryText("tok", {{"vimrc", "~/.vimrc"}}));
}

TEST_F(PullTest, ThroughASymbolicLinkTheLinkIsKept) {
  ::mkdir((homeDir() + "/dotfiles").c_str(), 0755);
  writeFile(homeDir() + "/dotfiles/vimrc", "old");
  ::chmod((homeDir() + "/dotfiles/vimrc").c_str(), 0600);
  // The link's target is relative, so it is resolved from the directory that holds the link, here
  // the home directory.
  ASSERT_EQ(::symlink("dotfiles/vimrc", (homeDir() + "/.vimrc").c_str()), 0);
  writeRegistry(registryText("", {{"vimrc", "~/.vimrc"}}));
  service_.answerAlways(fileAnswer("new content\n", "~/.vimrc"));

  RunResult result = run({"pull", "-k", "vimrc"});
  EXPECT_EQ(result.status, 0) << result.err;
  // Renaming a finished temporary file onto "~/.vimrc" itself would put a regular file in place of
  // the link and leave "dotfiles/vimrc" old. The new content has to land at the link's target,
  // with the target's own 0600 bits.
  EXPECT_TRUE(isSymbolicLink(homeDir() + "/.vimrc"));
  EXPECT_EQ(readFile(homeDir() + "/dotfiles/vimrc"), "new content\n");
  EXPECT_EQ(permissionBits(homeDir() + "/dotfiles/vimrc"), 0600u);
}

TEST_F(PullTest, ParentThatIsASymbolicLinkToADirectoryIsWrittenThrough) {
  ::mkdir((homeDir() + "/real").c_str(), 0755);
  ASSERT_EQ(::symlink("real", (homeDir() + "/linked").c_str()), 0);
  service_.answerAlways(fileAnswer("through the link", "~/.f"));

  // "sub" does not exist yet, so pull has to create it on the far side of the link. The registry
  // keeps the path through "linked" as it was typed and does not replace it with "real".
  RunResult result = run({"pull", "-k", "f"}, "~/linked/sub/f\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(isSymbolicLink(homeDir() + "/linked"));
  EXPECT_EQ(readFile(homeDir() + "/real/sub/f"), "through the link");
  EXPECT_EQ(registry(), registryText("", {{"f", "~/linked/sub/f"}}));
}

TEST_F(PullTest, RelativeRecordedPathIsTakenFromTheWorkingDirectory) {
  // A working directory apart from HOME, so that the two can be told apart: the file must appear
  // under this one and nothing under the home directory. The recorded path stays relative.
  TempDir work;
  writeRegistry(registryText("tok", {{"k", "rel/dir/f"}}));
  service_.answerAlways(fileAnswer("relative", "~/.k"));

  RunResult result = run({"pull", "-k", "k"}, "", work.path());
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Pulled k.\n");
  EXPECT_EQ(readFile(work.path() + "/rel/dir/f"), "relative");
  EXPECT_FALSE(fileExists(homeDir() + "/rel"));
  EXPECT_EQ(registry(), registryText("tok", {{"k", "rel/dir/f"}}));
}

TEST_F(PullTest, TheFirstDefaultPathHeaderIsOffered) {
  service_.answerAlways({200, "", {{"Default-Path", "~/first"}, {"Default-Path", "~/second"}}, "c"});
  // A bare newline accepts the offered path. Piped input is not echoed, so in the expected output
  // "Pulled k." follows the prompt on the same line.
  RunResult result = run({"pull", "-k", "k"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "k is a new key.\nEnter a path for this file on this machine (~/first): Pulled k.\n");
  EXPECT_EQ(readFile(homeDir() + "/first"), "c");
  EXPECT_EQ(registry(), registryText("", {{"k", "~/first"}}));
}

TEST_F(PullTest, NewKeyAsksForAPathAndRecordsTheChoice) {
  TempDir elsewhere;
  struct Case {
    std::string answer;    // piped to the prompt
    std::string recorded;  // path in the registry
    std::string written;   // file on disk
  };
  // Typed paths are trimmed, cleaned and shortened before they are recorded. "conf/x" is taken
  // from the working directory, here the home, and becomes "~/conf/x"; "./a/../b" becomes "~/b"
  // although no directory "a" exists; a path outside the home stays absolute.
  const Case cases[] = {
      {"\n", "~/.zshrc", homeDir() + "/.zshrc"},
      {"", "~/.zshrc", homeDir() + "/.zshrc"},  // end of input, nothing typed
      {"conf/x\n", "~/conf/x", homeDir() + "/conf/x"},
      {"  ~/conf/y \t\n", "~/conf/y", homeDir() + "/conf/y"},
      {"~/deep/er/z", "~/deep/er/z", homeDir() + "/deep/er/z"},  // end of input after the answer
      {"./a/../b\n", "~/b", homeDir() + "/b"},
      {elsewhere.path() + "/new/dir/f\n", elsewhere.path() + "/new/dir/f", elsewhere.path() + "/new/dir/f"},
  };
  // The mode of a file that did not exist before: with umask 022 it is 0644, with 077 it is 0600.
  const mode_t expectedMode = 0644 & ~currentUmask();
  for (const Case& c : cases) {
    // Each case must start without "zshrc" in the registry, or the key would be known after the
    // first one and no prompt would appear. The target is removed as well, because the first two
    // cases share a file and the second could pass on what the first left.
    writeRegistry(registryText("tok", {{"vimrc", "~/.vimrc"}}));
    ::unlink(c.written.c_str());
    service_.answerAlways(fileAnswer("zsh content", "~/.zshrc"));

    RunResult result = run({"pull", "-k", "zshrc"}, c.answer);
    EXPECT_EQ(result.status, 0) << c.answer << result.err;
    EXPECT_EQ(result.out,
              "zshrc is a new key.\nEnter a path for this file on this machine (~/.zshrc): Pulled zshrc.\n")
        << c.answer;
    EXPECT_EQ(result.err, "") << c.answer;
    EXPECT_EQ(readFile(c.written), "zsh content") << c.answer;
    EXPECT_EQ(permissionBits(c.written), expectedMode) << c.answer;
    // The new entry goes after the existing ones, which keep their order and paths.
    EXPECT_EQ(registry(), registryText("tok", {{"vimrc", "~/.vimrc"}, {"zshrc", c.recorded}})) << c.answer;
  }
}

TEST_F(PullTest, NewKeyIsAskedForOnceThenKnown) {
  // No registry is written beforehand, so the first run also has to create one.
  service_.answerAlways(fileAnswer("one", "~/.k"));
  RunResult first = run({"pull", "-k", "k"}, "~/chosen\n");
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(registry(), registryText("", {{"k", "~/chosen"}}));

  service_.answerAlways(fileAnswer("two", "~/.k"));
  // An answer is supplied although none is asked for. If the second run did prompt, it would take
  // this path, and the checks for "~/ignored" would show it.
  RunResult second = run({"pull", "-k", "k"}, "~/ignored\n");
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, "Pulled k.\n");
  EXPECT_EQ(readFile(homeDir() + "/chosen"), "two");
  EXPECT_FALSE(fileExists(homeDir() + "/ignored"));
  EXPECT_EQ(registry(), registryText("", {{"k", "~/chosen"}}));
}

TEST_F(PullTest, PromptShowsTheDefaultPathExactlyAndAnEmptyAnswerTakesItUnchanged) {
  // Not in home-relative form: offered and recorded as received. (Blanks around
  // a header value are not part of it in HTTP, so none are tried here.)
  const std::string defaultPath = "rel dir/my  path";
  service_.answerAlways(fileAnswer("c", defaultPath));
  // Accepting the default differs from typing a path: a typed "conf/x" is recorded as "~/conf/x",
  // while this relative default must keep its form and both its inner blanks.
  RunResult result = run({"pull", "-k", "k"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out,
            "k is a new key.\nEnter a path for this file on this machine (rel dir/my  path): Pulled k.\n");
  EXPECT_EQ(readFile(homeDir() + "/rel dir/my  path"), "c");  // relative to the working directory
  EXPECT_EQ(registry(), registryText("", {{"k", "rel dir/my  path"}}));
}

TEST_F(PullTest, WriteFailuresPrintTheAdviceAndRegisterNothing) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;
    std::string prompt;     // the default path shown
    std::string errorText;  // empty: any text
  };
  // Without a Default-Path header the prompt shows empty parentheses, and an empty answer then
  // leaves no path at all. The last case has a path that expands well but names an existing
  // directory.
  const Case cases[] = {
      {"no Default-Path and an empty answer", {}, "\n", "", ""},
      {"unexpandable answer",
       {{"Default-Path", "~/.k"}},
       "~other/x\n",
       "~/.k",
       "cannot expand user-specific home dir"},
      {"unexpandable default",
       {{"Default-Path", "~other/x"}},
       "\n",
       "~other/x",
       "cannot expand user-specific home dir"},
      {"a directory in the way", {{"Default-Path", "~/adir"}}, "\n", "~/adir", ""},
  };
  ::mkdir((homeDir() + "/adir").c_str(), 0755);
  const std::string before = registryText("tok", {{"a", "~/a"}});
  for (const Case& c : cases) {
    writeRegistry(before);
    service_.answerAlways({200, "", c.headers, "content"});
    RunResult result = run({"pull", "-k", "k"}, c.answer);
    EXPECT_EQ(result.status, 1) << c.name;
    // The advice goes to standard output, right behind the unanswered-looking prompt, while the
    // reason goes to standard error.
    EXPECT_EQ(result.out, "k is a new key.\nEnter a path for this file on this machine (" + c.prompt +
                              "): " + kWriteFailureAdvice)
        << c.name;
    // Where the wording is left open, the message must still start with the prefix, end the line
    // and hold some reason: the bare "Pull failed: \n" is 14 bytes, so at least 15 are required.
    if (c.errorText.empty()) {
      EXPECT_EQ(result.err.rfind("Pull failed: ", 0), 0u) << c.name << result.err;
      EXPECT_GT(result.err.size(), std::string("Pull failed: \n").size()) << c.name;
      EXPECT_EQ(result.err.back(), '\n') << c.name;
    } else {
      EXPECT_EQ(result.err, "Pull failed: " + c.errorText + "\n") << c.name;
    }
    // The key may be registered only once its file is written. Otherwise a failed pull would leave
    // an entry, and the next pull would reuse the bad path without asking.
    EXPECT_EQ(registry(), before) << c.name;
  }
}

TEST_F(PullTest, PathElementThatIsAFileFailsWithoutAdvice) {
  writeFile(homeDir() + "/plain", "I am a file");
  const std::string before = registryText("", {});
  writeRegistry(before);
  // "plain" is a regular file, so the directory "plain/sub" cannot be made. This fails while the
  // parents are created, before the write itself, and standard output ends with the prompt,
  // without the advice.
  service_.answerAlways(fileAnswer("content", "~/plain/sub/x"));
  RunResult result = run({"pull", "-k", "k"}, "\n");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "k is a new key.\nEnter a path for this file on this machine (~/plain/sub/x): ");
  EXPECT_EQ(result.err.rfind("Pull failed: ", 0), 0u) << result.err;
  EXPECT_NE(result.err.find("not a directory"), std::string::npos) << result.err;
  EXPECT_EQ(readFile(homeDir() + "/plain"), "I am a file");
  EXPECT_EQ(registry(), before);
}

TEST_F(PullTest, RefusedRequestAsksNothingAndWritesNothing) {
  const std::string before = registryText("tok", {{"known", "~/known"}});
  writeFile(homeDir() + "/known", "mine");
  for (const std::string key : {"known", "new"}) {
    writeRegistry(before);
    // The refusal carries a Default-Path too, which must have no effect: neither the offered path
    // nor the piped answer may turn into a file.
    service_.answerAlways({404, "", {{"Default-Path", "~/new"}}, "no such key"});
    RunResult result = run({"pull", "-k", key}, "~/answer\n");
    EXPECT_EQ(result.status, 1) << key;
    // Empty even for the new key: the status is judged before the user is asked for a path.
    EXPECT_EQ(result.out, "") << key;
    EXPECT_EQ(result.err, "Pull failed: 404 Not Found. no such key\n") << key;
    EXPECT_EQ(registry(), before) << key;
  }
  EXPECT_EQ(readFile(homeDir() + "/known"), "mine");
  EXPECT_FALSE(fileExists(homeDir() + "/new"));
  EXPECT_FALSE(fileExists(homeDir() + "/answer"));
}

TEST_F(PullTest, UnwritableDirectoryLeavesTheOldFileWhole) {
  const std::string dir = homeDir() + "/locked";
  ::mkdir(dir.c_str(), 0755);
  // The file has to be created before the directory loses its write permission.
  writeFile(dir + "/f", "the old content");
  ::chmod(dir.c_str(), 0555);
  const std::string before = registryText("", {{"f", "~/locked/f"}});
  writeRegistry(before);
  service_.answerAlways(fileAnswer("the new content", "~/locked/f"));

  // Permission bits do not hold root back, so the command runs without privileges; as root the
  // write would succeed and the test would prove nothing.
  RunResult result = run({"pull", "-k", "f"}, "", "", {}, /*unprivileged=*/true);
  ::chmod(dir.c_str(), 0755);  // so that the temporary home can be removed
  if (result.status == testing_support::kUnreachableAsNobody) {
    GTEST_SKIP() << "vorly-test is out of reach of user nobody";
  }
  EXPECT_EQ(result.status, 1);
  // The key is known, so there is no prompt and the advice stands alone.
  EXPECT_EQ(result.out, kWriteFailureAdvice);
  EXPECT_EQ(result.err.rfind("Pull failed: ", 0), 0u) << result.err;
  EXPECT_EQ(readFile(dir + "/f"), "the old content");
  EXPECT_EQ(registry(), before);
}

TEST_F(PullTest, RegistryThatCannotBeWrittenEndsWithStatus2AfterTheFileIsWritten) {
  // HOME points to a directory that does not exist, which makes the registry unwritable, while the
  // answer is an absolute path in the real temporary home. So the content can be saved and just
  // the last step fails.
  const std::string missingHome = homeDir() + "/no/such/home";
  service_.answerAlways(fileAnswer("content", "~/.k"));
  RunResult result = run({"pull", "-k", "k"}, homeDir() + "/k\n", homeDir(), {"HOME=" + missingHome});
  // Status 2 sets this apart from a failed pull, which gives 1. The output stops at the prompt,
  // with no "Pulled k." line, although the file is in place.
  EXPECT_EQ(result.status, 2);
  EXPECT_EQ(result.out, "k is a new key.\nEnter a path for this file on this machine (~/.k): ");
  EXPECT_EQ(result.err, "open " + missingHome + "/.vorly.json: no such file or directory\n");
  EXPECT_EQ(readFile(homeDir() + "/k"), "content");
}

TEST_F(PullTest, LargeContentIsWrittenWhole) {
  std::string large;
  // The bytes run 0, 131, 6, and so on. As 131 is odd, each stretch of 256 bytes holds every byte
  // value once.
  for (int i = 0; large.size() < (3u << 20); ++i) large += static_cast<char>((i * 131) % 256);
  service_.answerAlways(fileAnswer(large, "~/big"));
  RunResult result = run({"pull", "-k", "big"}, "\n");
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(readFile(homeDir() + "/big") == large);
}

// ---- streaming: files are never held whole ----

constexpr std::size_t kHugeSize = 32u << 20;

// The names in a directory, sorted, hidden ones included.
std::vector<std::string> namesIn(const std::string& directory) {
  std::vector<std::string> names;
  // A directory that cannot be opened gives an empty list, the same as one without entries.
  if (DIR* listing = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  // readdir promises no order, so the names are sorted by byte value for comparison with a fixed
  // list; names with a leading dot come before letters.
  std::sort(names.begin(), names.end());
  return names;
}

std::string hugeContent() {
  std::string content(kHugeSize, '\0');
  // The second term shifts the pattern by one for each block of 4096 bytes: offset 0 holds 0,
  // offset 4096 holds 1. Without it all blocks would be alike, and a swapped or repeated block
  // would go unnoticed.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + i / 4096) % 256);
  return content;
}

// Well below the file's size: its content passed through in pieces.
constexpr long kStreamingMemoryBound = 20l << 20;

// A run of vorly-test whose peak memory must stay below the bound.
class StreamingTest : public FileCommandTest {
 protected:
  // Builds the options itself because the bound goes in through runVorlyWithin. The bound is 20
  // MiB against a file of 32 MiB, so a run that held the whole content could not stay below it.
  RunResult runMeasured(const std::vector<std::string>& args, const std::string& input = "",
                        const std::vector<std::string>& environment = {}) const {
    testing_support::RunOptions options;
    options.environment = environment;
    options.home = home_.path();
    options.input = input;
    options.serviceUrl = service_.baseUrl();
    options.certificateFile = service_.certificateFile();
    return testing_support::runVorlyWithin(kStreamingMemoryBound, args, options);
  }
};

TEST_F(StreamingTest, HugeFileIsPulledIntoPlaceForAKnownAndANewKey) {
  const std::string content = hugeContent();
  testing_support::TempDir scratch;
  service_.answerAlways(fileAnswer(content, "~/new"));
  writeRegistry(registryText("", {{"known", "~/known"}}));
  writeFile(homeDir() + "/known", "old");
  struct Case {
    std::string key;
    std::string input;
  };
  // The known key needs no input; the new one accepts the default "~/new" with a bare newline.
  // Each key is also the name of its file in the home directory, which the read below relies on.
  for (const Case& c : {Case{"known", ""}, Case{"new", "\n"}}) {
    SCOPED_TRACE(c.key);
    // TMPDIR leads scratch files into a directory of the test's own, so that the check at the end
    // can see whether one was left behind.
    RunResult result = runMeasured({"pull", "-k", c.key}, c.input, {"TMPDIR=" + scratch.path()});
    EXPECT_EQ(result.status, 0) << result.err;
    const std::string written = readFile(homeDir() + "/" + c.key);
    EXPECT_EQ(written.size(), content.size());
    EXPECT_TRUE(written == content);
  }
  EXPECT_EQ(registry(), registryText("", {{"known", "~/known"}, {"new", "~/new"}}));
  // Nothing left behind: no temporary file beside the targets, no scratch
  // file; .local holds the sync state.
  EXPECT_EQ(testing_support::readFile(homeDir() + "/known").size(), kHugeSize);
  EXPECT_EQ(namesIn(homeDir()), (std::vector<std::string>{".local", ".vorly.json", "known", "new"}));
  EXPECT_EQ(namesIn(scratch.path()), std::vector<std::string>{});
}

// Without a place for a scratch file the content waits in memory, and the
// pull still works.
TEST_F(PullTest, NewKeyWithoutAScratchDirectoryIsStillWritten) {
  service_.answerAlways(fileAnswer(binaryContent(), "~/new"));
  // TMPDIR names a missing directory, so no scratch file can be created there while the user is
  // being asked for the path.
  RunResult result = run({"pull", "-k", "new"}, "\n", "", {"TMPDIR=" + homeDir() + "/no/such/dir"});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(readFile(homeDir() + "/new"), binaryContent());
}

// A 200 answer that breaks off is no content: the old file stays, and so
// does nothing else.
TEST_F(PullTest, AnAnswerCutShortLeavesTheOldFileAndNoTemporaryFile) {
  const std::string before = registryText("", {{"f", "~/dir/f"}});
  writeRegistry(before);
  ::mkdir((homeDir() + "/dir").c_str(), 0755);
  writeFile(homeDir() + "/dir/f", "the old content");
  // The header announces 100000 bytes and the body has 60000, so the connection ends with the
  // 40000 missing that the error message counts.
  service_.answerAlways(
      {.status = 200, .headers = {{"Content-Length", "100000"}}, .body = std::string(60000, 'n')});
  RunResult result = run({"pull", "-k", "f"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_NE(result.err.find("transfer closed with 40000 bytes remaining to read"), std::string::npos)
      << result.err;
  EXPECT_EQ(readFile(homeDir() + "/dir/f"), "the old content");
  EXPECT_EQ(registry(), before);
  // The content may have been on its way into a temporary file beside the target when the transfer
  // broke off; that file must be gone too.
  EXPECT_EQ(namesIn(homeDir() + "/dir"), std::vector<std::string>{"f"});
}

TEST_F(StreamingTest, HugeFileIsPushedAndAddedAsItIsReadWithItsExactLength) {
  const std::string content = hugeContent();
  writeFile(homeDir() + "/big", content);
  writeRegistry(registryText("", {{"big", "~/big"}}));
  RunResult pushed = runMeasured({"push", "-k", "big"});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  // Adds the same file under a second key, so the two commands that upload are held to the same
  // memory bound and the same content.
  RunResult added = runMeasured({"add", "-k", "big2", "-f", homeDir() + "/big"});
  EXPECT_EQ(added.status, 0) << added.err;
  std::vector<RecordedRequest> sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const RecordedRequest& request : sent) {
    SCOPED_TRACE(request.method);
    // The length is stated up front, 33554432 here, and not replaced by chunked encoding, although
    // the file is read piece by piece while it is sent.
    EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(request.headerCount("Transfer-Encoding"), 0);
    EXPECT_TRUE(request.body == content);
  }
}

// ---- keys in URLs ----

// Keys that would change the meaning of a URL if inserted raw.
const std::vector<std::string> kAwkwardKeys = {"a?b=c",  "a#frag", "dir/file", "with space", "..", ".",
                                               "../etc", "100%",   "%2F",      "a/../b",     "ünï"};

// The request went to exactly one path segment below /files that decodes to the key.
void expectOneSegmentFor(const RecordedRequest& request, const std::string& key) {
  const std::string prefix = "/files/";
  // Fatal, because substr below would throw if the target were shorter than the prefix.
  ASSERT_EQ(request.target.rfind(prefix, 0), 0u) << request.target;
  std::string segment = request.target.substr(prefix.size());
  // Checked before decoding, since an encoded separator is allowed and a raw one is not:
  // "dir/file" may arrive as "dir%2Ffile". The key "%2F" must have its percent sign encoded as
  // well, as "%252F", or it would decode to "/".
  EXPECT_EQ(segment.find_first_of("/?# "), std::string::npos) << request.target;
  // A plain "." or ".." is a valid segment by its characters, but URL handling resolves it away
  // and the request would reach another path.
  EXPECT_NE(segment, ".");
  EXPECT_NE(segment, "..");
  EXPECT_EQ(percentDecode(segment), key) << request.target;
}

TEST_F(KeyInUrlTest, EveryKeyTravelsAsOneEncodedSegment) {
  for (const std::string& key : kAwkwardKeys) {
    // Registered again for every key, because the "rm" that ends the inner loop takes the entry
    // out.
    writeRegistry(registryText("", {{key, "~/f"}}));
    writeFile(homeDir() + "/f", "x");
    service_.answerAlways(fileAnswer("pulled", "~/f"));
    // The order matters: push needs a registered key and pull would prompt without one, so rm
    // comes last.
    for (const char* command : {"push", "pull", "rm"}) {
      // Requests add up over the whole test, so the count before the command shows that exactly
      // one was added.
      std::size_t seen = requests().size();
      RunResult result = run({command, "-k", key});
      EXPECT_EQ(result.status, 0) << command << " " << key << ": " << result.err;
      auto received = requests();
      ASSERT_EQ(received.size(), seen + 1) << command << " " << key;
      expectOneSegmentFor(received.back(), key);
      if (std::string(command) == "pull") {
        // The header carries the key unencoded, unlike the URL: "100%" stays "100%".
        EXPECT_EQ(received.back().header("Key"), key);
      }
    }
  }
}

TEST_F(KeyInUrlTest, KeyWithAControlByteIsRefusedBeforeSending) {
  // The key goes verbatim into the "Key" header, which may not hold a line feed.
  RunResult result = run({"pull", "-k", "evil\r\nX-Injected: 1"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Pull failed: ", 0), 0u) << result.err;
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());
}

TEST_F(KeyInUrlTest, AddRefusesAControlByteInTheKeyOrTheDefaultPath) {
  ::mkdir((homeDir() + "/line\nbreak").c_str(), 0755);
  writeFile(homeDir() + "/line\nbreak/f", "x");
  writeFile(homeDir() + "/f", "x");
  struct Case {
    std::string key, file, header;
  };
  // DEL (0x7f) is refused like the control bytes below the space. In the last case the key is fine
  // and the line feed comes from a directory name, by way of the default path made from the file's
  // path.
  const Case cases[] = {
      {"evil\r\nX-Injected: 1", "f", "Key"},
      {"del\x7f", "f", "Key"},
      {"k", "line\nbreak/f", "Default-Path"},
  };
  for (const Case& c : cases) {
    // The file exists in each case, so the failure comes from the header value, and the message
    // names the header concerned.
    RunResult result = run({"add", "-k", c.key, "-f", c.file});
    EXPECT_EQ(result.status, 1) << c.header;
    EXPECT_EQ(result.out, "") << c.header;
    EXPECT_EQ(result.err, "Add failed: Post \"" + service_.baseUrl() +
                              "/files\": invalid header field value for \"" + c.header + "\"\n");
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_FALSE(registryExists());
}

// A transfer that lasts shows a meter on a terminal's standard error, which
// is gone before the command's own line; through a pipe there is none.
TEST_F(PullTest, ALongTransferShowsAMeterOnATerminalOnly) {
  ScriptedAnswer slow = fileAnswer(std::string(1 << 20, 'x'), "~/f");
  // The pause in the middle of the body makes the transfer last long enough for the meter to
  // appear; 1 MiB from loopback would otherwise be over at once.
  slow.pauseMidBody = std::chrono::milliseconds(1500);
  service_.answerAlways(slow);
  writeRegistry(registryText("", {{"f", "~/f"}}));
  testing_support::RunOptions options;
  options.home = homeDir();
  options.serviceUrl = service_.baseUrl();
  options.certificateFile = service_.certificateFile();
  struct Case {
    std::string term;
    std::string erase;  // what takes the meter off the line
  };
  // A capable terminal gets a carriage return and the sequence that erases to the end of the line.
  // A dumb one has no such sequence, so the meter is overwritten with 30 blanks.
  const Case cases[] = {{"TERM=xterm", "\r\x1b[K"}, {"TERM=dumb", "\r" + std::string(30, ' ')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.term);
    options.environment = {c.term};
    testing_support::TerminalResult run =
        testing_support::runVorlyOnTerminal({"pull", "-k", "f"}, options, {});
    EXPECT_EQ(run.status, 0) << run.transcript;
    std::size_t meter = run.transcript.find("\rReceiving ");
    // The search runs from the end, as the last erasure is the one that counts. If there is none
    // the result is npos, the largest value, and the comparison with the position of "Pulled f."
    // fails.
    std::size_t erased = run.transcript.rfind(c.erase);
    // The terminal turns the command's "\n" into "\r\n", hence the carriage return here and none
    // in the piped run below.
    std::size_t line = run.transcript.find("Pulled f.\r\n");
    EXPECT_NE(meter, std::string::npos) << run.transcript;
    EXPECT_NE(run.transcript.find(" of 1.0 MiB ("), std::string::npos) << run.transcript;
    EXPECT_LT(meter, erased) << run.transcript;
    EXPECT_LT(erased, line) << run.transcript;
    if (c.term == "TERM=dumb") {
      EXPECT_EQ(run.transcript.find('\x1b'), std::string::npos) << run.transcript;
    }
  }
  // The same slow answer through pipes: standard error must stay empty, so scripts see no trace of
  // the meter.
  RunResult piped = run({"pull", "-k", "f"});
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, "Pulled f.\n");
  EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace file_commands
