// What the folder code keeps and judges: the state of a folder's file, the
// manifest in the account, the index of stamps, and a folder file's entry.
#include <gtest/gtest.h>

#include "api/folder_compare.hpp"
#include "api/folder_index.hpp"
#include "api/folder_manifest.hpp"
#include "config/config.hpp"

namespace {

using api::FolderFileState;

// Covers the verdict for a folder's file from the digests on both sides and the one last synced.
// Unlike a single tracked file, it may rightly be missing on either side, so existence is given
// apart from the digest.
TEST(FolderCompareTest, AFileMayAppearOrGoOnEitherSide) {
  const std::optional<std::string> none;
  struct Case {
    bool inAccount;
    std::optional<std::string> account;
    bool localExists;
    std::optional<std::string> local;
    std::optional<std::string> last;
    FolderFileState state;
  };
  // The letters stand for digests. With account "b", local "c" and last "a", both sides moved away
  // from the last sync, so both changed; with "b" and "a" but no last digest nobody can say which
  // side moved, so they merely differ. A local file that exists without a digest counts as
  // unreadable, not as removed.
  const Case cases[] = {
      {true, "a", true, "a", "a", FolderFileState::upToDate},
      {false, none, true, "a", none, FolderFileState::newHere},
      {true, "a", false, none, none, FolderFileState::newInAccount},
      {true, "a", true, "b", "a", FolderFileState::changedHere},
      {true, "b", true, "a", "a", FolderFileState::changedInAccount},
      {true, "b", true, "c", "a", FolderFileState::changedOnBoth},
      {true, "b", true, "a", none, FolderFileState::differs},
      {true, "a", false, none, "a", FolderFileState::removedHere},
      {false, none, true, "a", "a", FolderFileState::removedInAccount},
      {true, "b", false, none, "a", FolderFileState::removedHereChangedInAccount},
      {false, none, true, "b", "a", FolderFileState::removedInAccountChangedHere},
      {false, none, false, none, "a", FolderFileState::goneFromBoth},
      {false, none, true, none, "a", FolderFileState::unreadableHere},
      {true, "a", true, none, "a", FolderFileState::unreadableHere},
  };
  // The account's file removed and added again elsewhere: a removal here no longer counts.
  api::KeyFacts readded;
  // With digests alone these facts match the removedHere row of the table. The generation going
  // from "1" to "2" is what turns the verdict into newInAccount, though the content is the same as
  // at the last sync.
  readded.inAccount = true;
  readded.accountSha256 = "a";
  readded.lastSynced = "a";
  readded.accountGeneration = "2";
  readded.lastGeneration = "1";
  EXPECT_EQ(api::compareFolderFile(readded), FolderFileState::newInAccount);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(api::folderStateText(c.state)));
    api::KeyFacts facts;
    facts.inAccount = c.inAccount;
    facts.accountSha256 = c.account;
    facts.localExists = c.localExists;
    facts.localSha256 = c.local;
    // The generations stay unset for the whole table, so these verdicts rest on existence and
    // digests.
    facts.lastSynced = c.last;
    EXPECT_EQ(api::compareFolderFile(facts), c.state);
  }
}

// Spaces part the fields and newlines part the links, so both are escaped within names and
// targets, as is the byte 0xFF. Slashes and dots stay readable. The exact text is compared, which
// also pins the order of the links.
TEST(FolderManifestTest, LinksOfAnyBytesRoundTrip) {
  api::FolderManifest manifest;
  manifest.links["a b/link"] = "../target with space\n\xff";
  manifest.links["x"] = "y";
  std::string text = api::encodeFolderManifest(manifest);
  EXPECT_EQ(text, "vorly folder 1\nlink a%20b/link ../target%20with%20space%0A%FF\nlink x y\n");
  std::optional<api::FolderManifest> back = api::decodeFolderManifest(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->links, manifest.links);
  // Lines of later kinds are passed over; a link out of the folder or another text is refused.
  EXPECT_TRUE(api::decodeFolderManifest("vorly folder 1\nlater kind\n"));
  // One link whose path leads out of the folder refuses the whole manifest; it is not just passed
  // over like a line of an unknown kind.
  EXPECT_FALSE(api::decodeFolderManifest("vorly folder 1\nlink ../up x\n"));
  EXPECT_FALSE(api::decodeFolderManifest("init\n"));
  EXPECT_FALSE(api::decodeFolderManifest(""));
}

// A digest may be reused only while the file's stamp is the one recorded. The test goes through
// the encoded text, so it also covers what is kept on disk.
TEST(FolderIndexTest, AStampGivesItsDigestUnlessTheFileChangedAsTheIndexWasWritten) {
  WalkStamp stamp{10, 1000, 1000, 7, 8, 0644};
  std::string digest(64, 'a');
  api::FolderIndex written;
  written.record("nvim/a", stamp, digest);
  WalkStamp later = stamp;
  // 5000 is also the time given to decode below. A file changed at the very moment of writing
  // could change again without its stamp showing it.
  later.modifiedNs = later.changedNs = 5000;
  written.record("nvim/late", later, digest);
  written.recordTooLarge("nvim/big", stamp);
  std::string text = written.encode();

  // The second argument is the time the index was written. Of the recorded stamps, "nvim/late" at
  // 5000 is not older than that, so its digest is not given out.
  std::optional<api::FolderIndex> index = api::FolderIndex::decode(text, 5000);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->digestOf("nvim/a", stamp), digest);
  WalkStamp touched = stamp;
  // A different changedNs alone is enough to make the stamp miss, both for a digest and for a
  // too-large mark.
  touched.changedNs = 1001;
  EXPECT_EQ(index->digestOf("nvim/a", touched), std::nullopt);
  EXPECT_EQ(index->digestOf("nvim/late", later), std::nullopt);  // racily clean: read again
  EXPECT_EQ(index->digestOf("nvim/other", stamp), std::nullopt);
  // A file refused for its size is remembered under its stamp but has no digest, so callers must
  // ask the two questions separately.
  EXPECT_TRUE(index->refusedAsTooLarge("nvim/big", stamp));
  EXPECT_FALSE(index->refusedAsTooLarge("nvim/big", touched));
  EXPECT_EQ(index->digestOf("nvim/big", stamp), std::nullopt);
  // One malformed line refuses the whole index; no part of it is used.
  EXPECT_FALSE(api::FolderIndex::decode("vorly folder index 1\nbroken\n", 0));
  EXPECT_FALSE(api::FolderIndex::decode("", 0));
  EXPECT_FALSE(api::FolderIndex::decode(text.substr(0, text.size() - 3), 5000));  // cut short
}

// A key is looked up as an entry of its own or as a path below a folder entry, whose key ends in a
// slash. For "nvim/init.lua" the part after "nvim/" is added to the folder's path.
TEST(FolderEntryTest, AFolderFilesKeyFindsItsPathInsideTheFolder) {
  config::configuration conf;
  conf.Configs = std::vector<config::ConfigurationConfig>{{"vimrc", "~/.vimrc"}, {"nvim/", "~/.config/nvim"}};
  struct Case {
    std::string key;
    std::optional<std::string> path;
  };
  // The refused keys would leave the folder, hold an empty part, or merely share letters with it:
  // "nvimx/a" does not begin with "nvim/".
  const Case cases[] = {
      {"nvim/init.lua", "~/.config/nvim/init.lua"},
      {"nvim/lua/x.lua", "~/.config/nvim/lua/x.lua"},
      {"nvim/", "~/.config/nvim"},  // the folder's own entry
      {"vimrc", "~/.vimrc"},
      {"nvim/../.bashrc", std::nullopt},
      {"nvim//x", std::nullopt},
      {"nvimx/a", std::nullopt},
      {"other/a", std::nullopt},
  };
  // DotfileInfo and the index must agree on every key, so each case is asked of both. The index is
  // built only after the entries are in place.
  config::KeyIndex index(conf);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<config::ConfigurationConfig> found = config::DotfileInfo(conf, c.key);
    EXPECT_EQ(found.ok() ? std::optional<std::string>(found.value().Path) : std::nullopt, c.path);
    const config::ConfigurationConfig* indexed = index.find(c.key);
    EXPECT_EQ(indexed ? std::optional<std::string>(indexed->Path) : std::nullopt, c.path);
  }
}

}  // namespace
