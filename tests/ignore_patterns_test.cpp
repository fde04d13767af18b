// .vorlyignore's patterns: gitignore's syntax, the last match deciding.
#include "platform/ignore_patterns.hpp"

#include <gtest/gtest.h>

namespace {

// Runs each row through a fresh IgnorePatterns, so no pattern carries over into the next row.
// Where order matters one row holds several lines: "*.log\n!keep.log\n" leaves keep.log in, while
// the same two lines swapped exclude it.
TEST(IgnorePatternsTest, EachRuleOfTheSyntax) {
  struct Case {
    std::string patterns;
    std::string path;
    // Tells a folder from a file, since the path itself carries no trailing "/". The pattern
    // "cache/" matches the path "cache" when this is true and not when it is false.
    bool isFolder;
    bool excluded;
  };
  const Case cases[] = {
      {"*.log\n", "a.log", false, true},
      {"*.log\n", "deep/down/a.log", false, true},  // no "/": a name at any depth
      {"*.log\n", "a.logs", false, false},
      {"/top.txt\n", "top.txt", false, true},  // a leading "/" anchors at the top
      {"/top.txt\n", "sub/top.txt", false, false},
      {"doc/*.md\n", "doc/a.md", false, true},  // a "/" inside anchors too
      {"doc/*.md\n", "x/doc/a.md", false, false},
      {"doc/*.md\n", "doc/sub/a.md", false, false},  // "*" stops at "/"
      {"cache/\n", "cache", true, true},             // a trailing "/": folders only
      {"cache/\n", "cache", false, false},
      {"**/build\n", "build", true, true},
      {"**/build\n", "a/b/build", true, true},
      {"a/**/z\n", "a/z", false, true},
      {"a/**/z\n", "a/b/c/z", false, true},
      {"a/**\n", "a/b/c", false, true},
      {"a/**\n", "a", true, false},
      {"?.txt\n", "a.txt", false, true},
      {"?.txt\n", "ab.txt", false, false},
      {"[abc].txt\n", "b.txt", false, true},
      {"[a-c].txt\n", "d.txt", false, false},
      {"[!a-c].txt\n", "d.txt", false, true},
      {"*.log\n!keep.log\n", "keep.log", false, false},  // the last match decides
      {"!keep.log\n*.log\n", "keep.log", false, true},
      {"# comment\n\n", "# comment", false, false},
      {"\\#hash\n", "#hash", false, true},
      {"\\!bang\n", "!bang", false, true},
      {"trailing   \n", "trailing", false, true},
      {"escaped\\ \n", "escaped ", false, true},
      {"crlf\r\n", "crlf", false, true},
      {"[unclosed\n", "[unclosed", false, true},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, which would otherwise show two bare booleans.
    SCOPED_TRACE(c.patterns + " / " + c.path);
    IgnorePatterns patterns;
    patterns.add(c.patterns);
    EXPECT_EQ(patterns.excludes(c.path, c.isFolder), c.excluded);
  }
}

// Feeds the built-in text through the same add() as a user's patterns, so it follows the same
// syntax and needs no special matching.
TEST(IgnorePatternsTest, TheBuiltInListLeavesOutSwapFilesAndRepositories) {
  IgnorePatterns patterns;
  patterns.add(kBuiltInIgnorePatterns);
  EXPECT_TRUE(patterns.excludes("init.lua.swp", false));
  // Another swap suffix than the row above, on a dotted name one folder down.
  EXPECT_TRUE(patterns.excludes("lua/.init.lua.swo", false));
  EXPECT_TRUE(patterns.excludes("init.lua~", false));
  EXPECT_TRUE(patterns.excludes(".git", true));
  EXPECT_TRUE(patterns.excludes("pack/plugin/.git", true));
  // Guards against a ".git" pattern that matches by prefix: ".gitignore" starts with the same four
  // characters and must stay in.
  EXPECT_FALSE(patterns.excludes(".gitignore", false));
  EXPECT_FALSE(patterns.excludes("init.lua", false));
}

}  // namespace
