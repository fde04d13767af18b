/*
 * Checks path handling on two levels. Functions that work on text alone, for cleaning a path,
 * folding the home directory into "~" and expanding it again, take everything as arguments and run
 * from tables. The others depend on the working directory, PWD, HOME or the user id, which belong
 * to the whole process, and homeDirectory() also keeps its first answer. Their tests therefore
 * change that state inside IN_CHILD blocks, on folders made beforehand in a TempDir.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <string>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/home.hpp"
#include "platform/paths.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDir;

// Turns a missing value into a visible word, so a comparison fails with readable text instead of
// reading an empty optional. The fallback must differ from the expected path.
std::string valueOr(const std::optional<std::string>& value, const std::string& fallback) {
  return value ? *value : fallback;
}

std::string valueOr(const Result<std::string>& result, const std::string& fallback) {
  return result.ok() ? result.value() : fallback;
}

struct PathCase {
  std::string input;
  std::string output;
};

// Works on the text alone: ".." takes away the name before it, stays at the start of a relative
// path and vanishes at the root. In "abc/def/../../../ghi/jkl/../../../mno" the first three ".."
// use up abc and def and leave one over, the next three do the same with ghi and jkl, and
// "../../mno" remains.
TEST(CleanPathTest, AsGoFilepathClean) {
  const PathCase kCases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {"a/b/c", "a/b/c"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"abc/def/", "abc/def"},
      {"./", "."},
      {"../", ".."},
      {"../../", "../.."},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      {"abc//", "abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"/..", "/"},
      {"a/../b:/../../c", "../c"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"~/a/../b", "~/b"},
      {"/home/al/.vimrc", "/home/al/.vimrc"},
      {".hidden/..dots/...", ".hidden/..dots/..."},
      {"a\\b/../c", "c"},
  };
  for (const PathCase& c : kCases) EXPECT_EQ(cleanPath(c.input), c.output) << "input: " << c.input;
}

struct HomeCase {
  std::string absolute;
  std::string home;
  std::string form;
};

// Compares whole path components, not characters: "/home/alice/x" starts with "/home/al" but is
// left as it is. With the home "/" the slash has to survive, so "/etc/hosts" becomes "~/etc/hosts"
// and not "~etc/hosts", which would not expand again.
TEST(ReplaceHomePrefixTest, RewritesOnlyTheHomeDirectoryAndBelow) {
  const HomeCase kCases[] = {
      {"/home/al/.vimrc", "/home/al", "~/.vimrc"},
      {"/home/al/docs/notes", "/home/al", "~/docs/notes"},
      {"/home/al/x", "/home/al", "~/x"},
      {"/home/al", "/home/al", "~"},
      {"/etc/hosts", "/home/al", "/etc/hosts"},
      {"/srv/home/al/x", "/home/al", "/srv/home/al/x"},
      {"/home/alice/x", "/home/al", "/home/alice/x"},
      {"/home", "/home/al", "/home"},
      {"/home/al/x/home/al", "/home/al", "~/x/home/al"},
      // The home directory is taken cleaned: a trailing "/" is ignored.
      {"/home/al/x", "/home/al/", "~/x"},
      {"/home/al", "/home/al/", "~"},
      {"/home/al/x", "/home//al/.", "~/x"},
      // A home directory at the root holds every path.
      {"/etc/hosts", "/", "~/etc/hosts"},
      {"/", "/", "~"},
      {"/etc/hosts", "", "/etc/hosts"},
      {"", "/home/al", ""},
  };
  for (const HomeCase& c : kCases) {
    EXPECT_EQ(replaceHomePrefix(c.absolute, c.home), c.form) << c.absolute << " with home " << c.home;
  }
}

// Whatever replaceHomePrefix writes must be readable by expandHomeIn with the same home. Paths
// outside home pass through both steps unchanged, as they have no leading "~". The sample paths
// are already clean, because expansion cleans its result.
TEST(ReplaceHomePrefixTest, TheFormExpandsBackToThePath) {
  const std::string kHomes[] = {"/home/al", "/home/al/", "/", "/root"};
  const std::string kPaths[] = {"/home/al/.vimrc", "/home/al", "/etc/hosts", "/home/alice/x", "/", "/root/a b"};
  for (const std::string& home : kHomes) {
    for (const std::string& path : kPaths) {
      Result<std::string> expanded = expandHomeIn(replaceHomePrefix(path, home), home);
      ASSERT_TRUE(expanded.ok()) << path << " with home " << home;
      EXPECT_EQ(expanded.value(), path) << "with home " << home;
    }
  }
}

// The remainder is joined to home and then cleaned, so ".." may climb out of it: "~/../../etc"
// goes through "/home/al/../../etc" to "/etc". A backslash after "~" is accepted too, but stays
// part of the name.
TEST(ExpandHomeInTest, ExpandsALeadingTilde) {
  const PathCase kCases[] = {
      {"~", "/home/al"},
      {"~/", "/home/al"},
      {"~/.vorly.json", "/home/al/.vorly.json"},
      {"~/a/../b", "/home/al/b"},
      {"~//x", "/home/al/x"},
      {"~/../../etc", "/etc"},
      {"~\\x", "/home/al/\\x"},
      // Anything not starting with "~" is returned as it is, not even cleaned.
      {"x/~/y", "x/~/y"},
      {"/etc/hosts", "/etc/hosts"},
      {"./a//b/", "./a//b/"},
      {"", ""},
  };
  for (const PathCase& c : kCases) {
    Result<std::string> expanded = expandHomeIn(c.input, "/home/al");
    ASSERT_TRUE(expanded.ok()) << c.input;
    EXPECT_EQ(expanded.value(), c.output) << "input: " << c.input;
  }
}

// After "~" comes the end or a separator; other characters would name another user, so even "~."
// and "~~" are refused. The message is compared in full, which makes its wording part of the
// contract.
TEST(ExpandHomeInTest, RefusesAnotherUsersHome) {
  for (const char* path : {"~al/x", "~x", "~.", "~~"}) {
    Result<std::string> expanded = expandHomeIn(path, "/home/al");
    ASSERT_FALSE(expanded.ok()) << path;
    EXPECT_EQ(expanded.error().text, "cannot expand user-specific home dir");
  }
}

// Cutting "/home/al/" off "/home/al/x" as plain text leaves "x" and so the form "~x", which is
// refused. This is why replaceHomePrefix cleans the home directory first.
TEST(ExpandHomeInTest, TrailingSlashInHomeMakesAFormThatDoesNotExpand) {
  // What the plain text replacement would have recorded for HOME=/home/al/.
  EXPECT_FALSE(expandHomeIn("~x", "/home/al/").ok());
  EXPECT_EQ(expandHomeIn("~/x", "/home/al/").value(), "/home/al/x");
}

TEST(WorkingDirectoryTest, PrefersPwdWhenItNamesTheCurrentDirectory) {
  TempDir scratch;
  const std::string real = scratch.path() + "/real";
  const std::string link = scratch.path() + "/link";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  // Exists so that the stale PWD names a real folder and is turned down for being a different one,
  // not for being missing.
  ASSERT_EQ(::mkdir((scratch.path() + "/other").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", link.c_str()), 0);
  // Entering through the symlink gives the directory two spellings. A matching PWD keeps the one
  // the user typed, while the system reports the resolved one. Comparing with real assumes that
  // the scratch path itself contains no symlink.
  IN_CHILD({
    ASSERT_EQ(::chdir(link.c_str()), 0);
    ::setenv("PWD", link.c_str(), 1);
    EXPECT_EQ(valueOr(workingDirectory(), "none"), link);
    // A stale PWD, a relative one and none at all: the system's answer.
    ::setenv("PWD", (scratch.path() + "/other").c_str(), 1);
    EXPECT_EQ(valueOr(workingDirectory(), "none"), real);
    ::setenv("PWD", "link", 1);
    EXPECT_EQ(valueOr(workingDirectory(), "none"), real);
    ::unsetenv("PWD");
    EXPECT_EQ(valueOr(workingDirectory(), "none"), real);
  });
}

// A "~" is an ordinary name here, so "~/x" lands below docs; expanding it is a separate step. An
// empty path gives the working directory itself.
TEST(AbsolutePathTest, JoinsRelativePathsToTheWorkingDirectory) {
  TempDir scratch;
  const std::string docs = scratch.path() + "/docs";
  ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
  IN_CHILD({
    ASSERT_EQ(::chdir(docs.c_str()), 0);
    ::setenv("PWD", docs.c_str(), 1);
    EXPECT_EQ(absolutePath("notes"), docs + "/notes");
    EXPECT_EQ(absolutePath("../x"), scratch.path() + "/x");
    EXPECT_EQ(absolutePath("./a//b/"), docs + "/a/b");
    EXPECT_EQ(absolutePath("~/x"), docs + "/~/x");
    EXPECT_EQ(absolutePath(""), docs);
    EXPECT_EQ(absolutePath("/a/./b/../c/"), "/a/c");
  });
}

TEST(AbsolutePathTest, EmptyWhenTheWorkingDirectoryIsGone) {
  TempDir scratch;
  const std::string gone = scratch.path() + "/gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  // Removes the directory the process stands in and unsets PWD, so neither source can name it.
  // Relative paths then yield an empty string, which callers must treat as failure, while absolute
  // paths need no working directory and still work.
  IN_CHILD({
    ASSERT_EQ(::chdir(gone.c_str()), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    ::unsetenv("PWD");
    EXPECT_FALSE(workingDirectory().has_value());
    EXPECT_EQ(absolutePath("notes"), "");
    EXPECT_EQ(absolutePath("/etc/hosts"), "/etc/hosts");
  });
}

// The second setenv must have no effect: the first answer holds for the rest of the process.
TEST(HomeDirectoryTest, TakesHomeFromTheEnvironmentAndRemembersIt) {
  IN_CHILD({
    ::setenv("HOME", "/home/al", 1);
    EXPECT_EQ(homeDirectory().value(), "/home/al");
    ::setenv("HOME", "/elsewhere", 1);
    EXPECT_EQ(homeDirectory().value(), "/home/al");
  });
}

TEST(HomeDirectoryTest, EmptyHomeAsksTheUserDatabase) {
  struct passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir[0] == '\0') GTEST_SKIP() << "this user has no entry with a home directory";
  // Copied at once, because getpwuid returns storage that later calls may overwrite.
  const std::string expected = entry->pw_dir;
  IN_CHILD({
    ::setenv("HOME", "", 1);
    EXPECT_EQ(homeDirectory().value(), expected);
  });
  // A block of its own, since the answer remembered in the block above would hide what an unset
  // HOME does.
  IN_CHILD({
    ::unsetenv("HOME");
    EXPECT_EQ(homeDirectory().value(), expected);
  });
}

TEST(HomeDirectoryTest, FallsBackToWhereTheShellGoes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take on a user id without a user database entry";
  // Searches upward from an arbitrary id until one has no entry, so the user database cannot
  // supply a home directory either.
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  TempDir scratch;
  // Opens the folder to other users, since the test goes on in it after giving up root.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  // The order matters: the groups and the group id are changed before setuid, which takes away the
  // right to change them.
  IN_CHILD({
    ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
    ASSERT_EQ(::setgroups(0, nullptr), 0);
    ASSERT_EQ(::setgid(unknown), 0);
    ASSERT_EQ(::setuid(unknown), 0);
    ::unsetenv("HOME");
    // The shell's bare "cd" with no HOME at all stays where it is.
    ::setenv("PWD", scratch.path().c_str(), 1);
    EXPECT_EQ(valueOr(homeDirectory(), "failed"), scratch.path());
  });
}

TEST(HomeRelativeFormTest, TypedPathsInHomeRelativeForm) {
  TempDir scratch;
  const std::string home = scratch.path() + "/al";
  const std::string docs = home + "/docs";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(docs.c_str(), 0755), 0);
  // HOME gets a trailing "/" so the whole chain has to cope with it: absolutePath's join, the
  // remembered home and the folding. From docs, "../x" becomes "~/x" and ".." is the home itself,
  // "~". Adding "ice/x" to home gives the neighbour "alice/x", which must not be folded.
  IN_CHILD({
    ASSERT_EQ(::chdir(docs.c_str()), 0);
    ::setenv("PWD", docs.c_str(), 1);
    ::setenv("HOME", (home + "/").c_str(), 1);
    EXPECT_EQ(homeRelativeForm("notes"), "~/docs/notes");
    EXPECT_EQ(homeRelativeForm("../x"), "~/x");
    EXPECT_EQ(homeRelativeForm(home + "/.vimrc"), "~/.vimrc");
    EXPECT_EQ(homeRelativeForm(".."), "~");
    EXPECT_EQ(homeRelativeForm("/etc/hosts"), "/etc/hosts");
    EXPECT_EQ(homeRelativeForm(home + "ice/x"), home + "ice/x");
    EXPECT_EQ(expandHome("~/x").value(), home + "/x");
    EXPECT_EQ(expandHome("rel/x").value(), "rel/x");
    EXPECT_EQ(expandHome("~al").error().text, "cannot expand user-specific home dir");
  });
}

}  // namespace
