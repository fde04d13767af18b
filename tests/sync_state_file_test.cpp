// The state file's text: any key fits, and a mangled text is not taken for
// a record of the last sync.
#include <gtest/gtest.h>

#include "api/state.hpp"

namespace {

// 64 lowercase hex digits, the form decodeSyncState accepts for a digest; the mangled cases show
// that 63 digits or capital letters are refused.
const std::string kDigest(64, 'a');

TEST(SyncStateFileTest, AnyKeyRoundTrips) {
  api::SyncState state;
  state.known = true;
  // Keys with the bytes that could upset a text of space-separated fields and lines: a space, a
  // line feed, a NUL, bytes that are not UTF-8 and the percent sign of the escapes. The length 8
  // is given because the literal alone would stop at its NUL.
  const std::string keys[] = {"vimrc",    "a b", "line\nfeed", std::string("nul\0byte", 8),
                              "\xff\xfe", "%41", ".",          "~"};
  unsigned mode = 0600;
  // The eight keys get modes 0600 to 0607, so records swapped between keys would show.
  for (const std::string& key : keys) state.records[key] = {kDigest, mode++};
  state.records["no mode"] = {std::string(64, '0'), std::nullopt};
  state.records["with identity"] = {kDigest, 0644, "f 1/%\n\xff",
                                    api::FileStamp{12, -5, 7, 1798964176935040556}};

  std::string text = api::encodeSyncState(state);
  EXPECT_EQ(text.rfind("vorly sync state 2\n", 0), 0u);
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
    EXPECT_EQ(found->generation, record.generation);
    EXPECT_EQ(found->stamp, record.stamp);
  }
}

// A state file written before identities and stamps is still a record of the last sync.
TEST(SyncStateFileTest, TheFirstFormatIsStillRead) {
  auto decoded =
      api::decodeSyncState("vorly sync state 1\n" + kDigest + " 0600 a%20b\n" + kDigest + " - c\n");
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->records.size(), 2u);
  // operator[] adds an empty record for a missing key, so the count is asserted before these
  // lookups.
  EXPECT_EQ(decoded->records["a b"].mode, 0600u);
  EXPECT_EQ(decoded->records["a b"].generation, std::nullopt);
  EXPECT_EQ(decoded->records["c"].stamp, std::nullopt);
}

TEST(SyncStateFileTest, MangledTextsAreNoState) {
  const std::string good = "vorly sync state 1\n" + kDigest + " 0600 vimrc\n";
  // The unspoiled text must decode first; otherwise the cases below could be refused for something
  // they share with it.
  ASSERT_TRUE(api::decodeSyncState(good));
  // In order: no text, an unknown format number, another syntax, no key, a short digest, capital
  // digits, a mode that is not octal, a bad escape, then format 2 with its two extra fields
  // absent, three stamp numbers instead of four, a stamp that is not numeric, and a bad escape in
  // the generation.
  const std::string cases[] = {
      "",
      "vorly sync state 3\n",
      "{\"vimrc\": 1}",
      "vorly sync state 1\n" + kDigest + " 0600\n",
      "vorly sync state 1\n" + kDigest.substr(1) + " 0600 vimrc\n",
      "vorly sync state 1\n" + std::string(64, 'A') + " 0600 vimrc\n",
      "vorly sync state 1\n" + kDigest + " 0900 vimrc\n",
      "vorly sync state 1\n" + kDigest + " 0600 bad%zz\n",
      "vorly sync state 2\n" + kDigest + " 0600 vimrc\n",
      "vorly sync state 2\n" + kDigest + " 0600 - 1,2,3 vimrc\n",
      "vorly sync state 2\n" + kDigest + " 0600 - 1,2,3,x vimrc\n",
      "vorly sync state 2\n" + kDigest + " 0600 %zz - vimrc\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(api::decodeSyncState(text));
  }
}

}  // namespace
