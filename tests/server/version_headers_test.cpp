// The pure rules of the versions requests: their targets, If-Match and the
// times in their answers.
#include <gtest/gtest.h>

#include "server/target.hpp"
#include "server/versions.hpp"

namespace {

TEST(VersionHeadersTest, VersionsTargetsNameOneEncodedKey) {
  struct Case {
    std::string target;
    bool valid;
    std::string key;
    std::string version;
  };
  // Each segment is split off before it is decoded: a%2Fb stays one segment and becomes the key
  // a/b, and %2E%2E becomes the key "..". A query is cut off, so ?x=1 leaves the version empty. An
  // empty key, an empty version after the slash or a bad escape such as %zz refuses the whole
  // target.
  const Case cases[] = {
      {"/files/vimrc/versions", true, "vimrc", ""},
      {"/files/vimrc/versions/12", true, "vimrc", "12"},
      {"/files/a%2Fb/versions?x=1", true, "a/b", ""},
      {"/files/%2E%2E/versions/1", true, "..", "1"},
      {"/files/vimrc/versions/", false, "", ""},
      {"/files/vimrc/versions/1/2", false, "", ""},
      {"/files/vimrc/versionsx", false, "", ""},
      {"/files//versions", false, "", ""},
      {"/files/a%zz/versions", false, "", ""},
      {"/tokens/vimrc/versions", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto parsed = server::versionsTargetOf(c.target);
    ASSERT_EQ(parsed.has_value(), c.valid);
    // A refused target holds no value to read; the assertion above has already checked that the
    // refusal was expected.
    if (!parsed) continue;
    EXPECT_EQ(parsed->key, c.key);
    EXPECT_EQ(parsed->version, c.version);
  }
}

TEST(VersionHeadersTest, IfMatchNamesTheDigestQuotedOrAnything) {
  const std::string digest = "ab12";
  struct Case {
    std::string header;
    bool matches;
  };
  // The quoted digest must match whole, so neither ab1 nor ab123 stands for ab12. If-Match
  // compares strongly, which rules out W/ tags. One matching entry in a list is enough.
  const Case cases[] = {
      {"\"ab12\"", true},  {" \"ab12\" ", true},   {"\"x\", \"ab12\"", true}, {"*", true},
      {"ab12", false},     {"W/\"ab12\"", false},  {"\"ab1\"", false},        {"\"ab123\"", false},
      {"", false},         {"\"\"", false},        {"\"x\",", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(server::ifMatchNames(c.header, digest), c.matches);
  }
}

TEST(VersionHeadersTest, TimesAreRfc3339InUtc) {
  EXPECT_EQ(server::rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(server::rfc3339(1797754981), "2026-12-20T08:23:01Z");
  // A leap day in a century year: 2000 divides by 400, so it keeps its 29 February.
  EXPECT_EQ(server::rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(server::rfc3339(253402300799), "9999-12-31T23:59:59Z");
  EXPECT_EQ(server::rfc3339(253402300800), "10000-01-01T00:00:00Z");
}

}  // namespace
