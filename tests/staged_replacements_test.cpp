// Replacements placed together: each told in order what became of it, the
// descriptors and bytes waiting bounded, a file that changed or appeared
// meanwhile left as it is, and nothing left beside the files.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/folder_names.hpp"
#include "platform/local_files.hpp"
#include "platform/staged_replacements.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/run_vorly.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// The count includes the "." and ".." entries and the descriptor opendir itself holds, so only the
// difference between two calls means anything. It is 0 when the folder cannot be opened.
int openDescriptors() {
  int count = 0;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (::readdir(fds)) ++count;
    ::closedir(fds);
  }
  return count;
}

std::vector<std::string> namesIn(const std::string& folder) { return sortedNamesIn(folder).names; }

class StagedReplacementsTest : public ::testing::Test {
 protected:
  // The replacement of folder/NAME by `content`, staged; its outcome goes to `told`.
  void stage(
      StagedReplacements& staged, const std::string& name, const std::string& content,
      StagedReplacements::MayReplace mayReplace = [] { return Status::success(); }) {
    Result<ReplacementFile> file = ReplacementFile::create(path(name), 0644);
    // A failed assertion returns from this helper only: nothing is added, the test goes on, and
    // the name is then absent from told.
    ASSERT_TRUE(file.ok()) << file.error().text;
    ASSERT_TRUE(file.value().write(content).ok());
    staged.add(std::move(file.value()), content.size(), std::move(mayReplace),
               [this, name](Placement placement, const Status&) { told.emplace_back(name, placement); });
  }
  std::string path(const std::string& name) const { return folder.path() + "/" + name; }

  TempDir folder;
  FolderFlushes folders;
  // Filled by callbacks that hold this fixture. A StagedReplacements places what still waits when
  // it is destroyed, so it must go before this does; the tests keep it local.
  std::vector<std::pair<std::string, Placement>> told;
};

TEST_F(StagedReplacementsTest, EachIsToldInOrderWhatBecameOfItAndNothingIsLeftBeside) {
  writeFile(path("kept"), "mine");
  writeFile(path("edited"), "old");
  writeFile(path("gone"), "old");
  {
    StagedReplacements staged(folders);
    stage(staged, "new", "new content");
    stage(staged, "edited", "theirs");
    // The check passed here refuses the replacement, which must leave the file's old content and
    // be told as leftAlone, not as failed.
    stage(staged, "kept", "theirs", [] { return Status(Error{"changed meanwhile"}); });
    stage(staged, "appeared", "theirs");
    stage(staged, "gone", "theirs");
    // Nothing stood at this path when its replacement was staged, so a file found there at placing
    // is somebody else's and must survive.
    writeFile(path("appeared"), "made meanwhile");
    // A place that became a folder cannot take a file.
    ASSERT_EQ(std::remove(path("gone").c_str()), 0);
    ASSERT_EQ(::mkdir(path("gone").c_str(), 0700), 0);
    // Five small files stay under the default limits, so nothing is told or replaced before
    // place().
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(readFile(path("edited")), "old");
    staged.place();
  }
  // The order is that of staging, whatever the outcome: a replacement left alone does not hold up
  // those after it.
  const std::vector<std::pair<std::string, Placement>> kTold = {{"new", Placement::placed},
                                                                {"edited", Placement::placed},
                                                                {"kept", Placement::leftAlone},
                                                                {"appeared", Placement::leftAlone},
                                                                {"gone", Placement::failed}};
  EXPECT_EQ(told, kTold);
  EXPECT_EQ(readFile(path("new")), "new content");
  EXPECT_EQ(readFile(path("edited")), "theirs");
  EXPECT_EQ(readFile(path("kept")), "mine");
  EXPECT_EQ(readFile(path("appeared")), "made meanwhile");
  // Here gone is the folder made above. The exact list also proves that no staging file remains,
  // even for the three replacements that were not placed.
  EXPECT_EQ(namesIn(folder.path()), (std::vector<std::string>{"appeared", "edited", "gone", "kept", "new"}));
}

TEST_F(StagedReplacementsTest, DescriptorsAndBytesWaitingAreBounded) {
  {
    StagedReplacements staged(folders, 3);
    int before = openDescriptors();
    for (int i = 0; i < 10; ++i) {
      SCOPED_TRACE(i);
      stage(staged, "file" + std::to_string(i), "content " + std::to_string(i));
      EXPECT_LE(openDescriptors(), before + 3);
    }
    // Ten files wait on at most three descriptors, yet none has been placed: reaching the
    // descriptor limit does not trigger placing, unlike the byte limit tested below. The end of
    // the scope places them.
    EXPECT_TRUE(told.empty());
  }  // placed as it goes
  ASSERT_EQ(told.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(readFile(path("file" + std::to_string(i))), "content " + std::to_string(i));

  // A process that may open few files keeps three quarters of them for the rest.
  IN_CHILD({
    rlimit few{40, 40};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    StagedReplacements staged(folders);
    int before = openDescriptors();
    for (int i = 0; i < 30; ++i) {
      // A quarter of the 40 descriptors allowed is 10, which 30 waiting files have to share.
      stage(staged, "limited" + std::to_string(i), "content");
      EXPECT_LE(openDescriptors(), before + 10);
    }
  });

  told.clear();
  // With room for 128 descriptors, only the limit of 10 bytes can force placing. The first 4 bytes
  // stay below it; the add that crosses it places everything waiting, itself included, before it
  // returns.
  StagedReplacements staged(folders, 128, 10);
  stage(staged, "a", "1234");
  EXPECT_TRUE(told.empty());
  stage(staged, "b", "12345678");  // 12 bytes waiting: both placed now
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(readFile(path("b")), "12345678");
}

}  // namespace
