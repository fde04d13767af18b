// The pure rules of the versions requests: their targets, If-Match and the
// times in their answers.
#include <cstdio>
#include <ctime>

#include <gtest/gtest.h>

#include "server/service/target.hpp"
#include "server/service/versions.hpp"

namespace {

// The expected keys show that the path is split before it is decoded: "a%2Fb" stays one segment
// and yields "a/b", and "%2E%2E" comes out as the plain key "..". A query is dropped. A trailing
// slash, a further segment or a broken escape such as "%zz" gives no result at all.
TEST(VersionHeadersTest, VersionsTargetsNameOneEncodedKey) {
  struct Case {
    std::string target;
    bool valid;
    std::string key;
    std::string version;
  };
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
    // This has to stop the test on a mismatch, since the skip below would otherwise pass silently
    // over a valid target that failed to parse.
    ASSERT_EQ(parsed.has_value(), c.valid);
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
  // A tag counts as a whole quoted entry: with the digest ab12, neither "ab1" nor "ab123" matches,
  // nor does ab12 without quotes. A W/ tag is refused because If-Match calls for strong
  // comparison.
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
  EXPECT_EQ(server::rfc3339(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(server::rfc3339(253402300799), "9999-12-31T23:59:59Z");
  // One second past the last four-digit year, the year grows to five digits instead of being cut.
  EXPECT_EQ(server::rfc3339(253402300800), "10000-01-01T00:00:00Z");
}

// Dates are reckoned without the C library; they must agree with it from
// the year 0 to 9999, across leap days, century years and times before 1970.
TEST(VersionHeadersTest, TimesAgreeWithTheCLibraryOverTenThousandYears) {
  // Times before 1970 need division that rounds down: -1 is second 86399 of day -1, hence 23:59:59
  // the day before. 1900 and 2100 are not leap years, so day 59 of 1900, counted from 0, is 1
  // March.
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {-1, "1969-12-31T23:59:59Z"},
      {-2203891200, "1900-03-01T00:00:00Z"},
      {4107456000, "2100-02-28T00:00:00Z"},
      {1709164800, "2024-02-29T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(server::rfc3339(c.seconds), c.text);
  }
  // A step that is no whole number of days or hours reaches every time of day.
  for (std::int64_t seconds = -62167219200; seconds <= 253402300799; seconds += 987654 + 321) {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&time, &utc);
    // Six ints of at most 11 characters, six separators and the terminator need 73 bytes, so no
    // value can be cut short.
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    // The step is 988575 seconds, or 11 days 10:36:15, which makes about 319,000 moments; stopping
    // at the first mismatch keeps one error from flooding the output.
    ASSERT_EQ(server::rfc3339(seconds), text) << seconds;
  }
}

}  // namespace
