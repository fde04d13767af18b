// The walk of a tracked folder: every entry below it, links never followed.
#include "platform/folder_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/run_vorly.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::TempDir;
using testing_support::writeFile;

// The tree holds one of each kind of entry, and the link points to a second temporary folder with
// a file in it. Had the walk followed the link, "secret" would turn up in the list.
TEST(FolderWalkTest, FilesLinksAndOthersInOrderNothingFollowed) {
  TempDir top;
  TempDir outside;
  std::string root = top.path() + "/f";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/skipped").c_str(), 0755), 0);
  writeFile(root + "/b.txt", "bee");
  writeFile(root + "/sub/a.txt", "a");
  writeFile(root + "/skipped/x", "x");
  writeFile(outside.path() + "/secret", "secret");
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/out").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);

  // The callback returns true for what is to be left out. Leaving out a folder leaves out all
  // below it, so skipped/x must not appear.
  Result<FolderWalk> walked =
      walkFolder(root, [](std::string_view rel, bool isFolder) { return isFolder && rel == "skipped"; });
  ASSERT_TRUE(walked.ok()) << walked.error().text;
  std::vector<std::string> seen;
  for (const WalkEntry& entry : walked.value().entries) {
    seen.push_back(entry.relativePath + (entry.kind == WalkEntry::Kind::link    ? " link " + entry.linkTarget
                                         : entry.kind == WalkEntry::Kind::other ? " other"
                                                                                : " file"));
  }
  // Entries come sorted by relative path, and folders are not entries themselves: "sub" shows only
  // through its file.
  EXPECT_EQ(seen, (std::vector<std::string>{"b.txt file", "out link " + outside.path(), "pipe other",
                                            "sub/a.txt file"}));
  EXPECT_EQ(walked.value().entries[0].stamp.size, 3u);
  // A folder left out by the callback is not reported as empty either.
  EXPECT_EQ(walked.value().emptyFolders, std::vector<std::string>{"empty"});

  // A missing root is an error and not an empty walk, so a caller can tell it from a folder
  // without files.
  Result<FolderWalk> missing = walkFolder(top.path() + "/none", [](std::string_view, bool) { return false; });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text, "open " + top.path() + "/none: no such file or directory");
}

TEST(FolderWalkTest, OnlyPathsInsideAFolderCount) {
  // Dots are refused only when they make up a whole part, so "..a" and "a.." are ordinary names.
  for (const char* good : {"a", "a/b", ".vorlyignore", "a/.b/c", "..a", "a.."}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(isFolderRelativePath(good));
  }
  // A leading, trailing or doubled slash gives an empty part; "." and ".." are refused wherever
  // they stand, even where "a/../b" would stay inside.
  for (const char* bad : {"", "/a", "a/", "a//b", ".", "..", "a/../b", "../a", "a/./b", "a/.."}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(isFolderRelativePath(bad));
  }
}

}  // namespace
