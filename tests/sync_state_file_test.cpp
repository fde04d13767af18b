// The state file's text: any key fits, and a mangled text is not taken for
// a record of the last sync.
#include <gtest/gtest.h>

#include "api/state.hpp"

namespace {

// Stands in for a SHA-256 in the form the decoder takes, 64 lowercase hex digits; the mangled
// cases below vary its length and its case.
const std::string kDigest(64, 'a');

TEST(SyncStateFileTest, AnyKeyRoundTrips) {
  api::SyncState state;
  state.known = true;
  // The key with a NUL inside needs its length, 8, spelled out, or the string would end after
  // "nul".
  const std::string keys[] = {"vimrc",    "a b", "line\nfeed", std::string("nul\0byte", 8),
                              "\xff\xfe", "%41", ".",          "~"};
  // The mode rises by one with each key, from 0600 to 0607 over the eight keys, so records swapped
  // between keys would show.
  unsigned mode = 0600;
  for (const std::string& key : keys) state.records[key] = {kDigest, mode++};
  state.records["no mode"] = {std::string(64, '0'), std::nullopt};

  std::string text = api::encodeSyncState(state);
  EXPECT_EQ(text.rfind("vorly sync state 1\n", 0), 0u);
  auto decoded = api::decodeSyncState(text);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->known);
  ASSERT_EQ(decoded->records.size(), state.records.size());
  for (const auto& [key, record] : state.records) {
    SCOPED_TRACE(key);
    auto found = api::lastSynced(*decoded, key);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->sha256, record.sha256);
    EXPECT_EQ(found->mode, record.mode);
  }
}

TEST(SyncStateFileTest, MangledTextsAreNoState) {
  // Must decode first: it shows that the near copies below fail for their one change, such as a
  // 63-digit digest or the non-octal mode 0900.
  const std::string good = "vorly sync state 1\n" + kDigest + " 0600 vimrc\n";
  ASSERT_TRUE(api::decodeSyncState(good));
  const std::string cases[] = {
      "",
      "vorly sync state 2\n",
      "{\"vimrc\": 1}",
      "vorly sync state 1\n" + kDigest + " 0600\n",
      "vorly sync state 1\n" + kDigest.substr(1) + " 0600 vimrc\n",
      "vorly sync state 1\n" + std::string(64, 'A') + " 0600 vimrc\n",
      "vorly sync state 1\n" + kDigest + " 0900 vimrc\n",
      "vorly sync state 1\n" + kDigest + " 0600 bad%zz\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(api::decodeSyncState(text));
  }
}

}  // namespace
