#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/json.hpp"

namespace {

struct QuoteCase {
  std::string text;
  std::string quoted;
};

TEST(JsonQuoteTest, WritesEachRuleExactly) {
  const QuoteCase kCases[] = {
      {"", "\"\""},
      {"plain text ~/.vimrc", "\"plain text ~/.vimrc\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "\"C:\\\\dir\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\0", 1), "\"\\u0000\""},
      {"\x01\x07\x0b\x0e\x1f", "\"\\u0001\\u0007\\u000b\\u000e\\u001f\""},
      {"<a href=\"x\">&amp;</a>", "\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\""},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", "\"line\\u2028para\\u2029\""},
      {"\x7f", "\"\x7f\""},
      {"/ and ' stay", "\"/ and ' stay\""},
      // Valid multi-byte sequences are kept as they are, U+FFFD itself too.
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF",
       "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD \xF4\x8F\xBF\xBF\""},
      {"\xE2\x80\xA7\xE2\x80\xAA", "\"\xE2\x80\xA7\xE2\x80\xAA\""},
      // Every byte that is not part of valid UTF-8 becomes one \ufffd.
      {"\x80", "\"\\ufffd\""},
      {"a\xC3", "\"a\\ufffd\""},
      {"\xC3(", "\"\\ufffd(\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xE0\x80\xAF", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xED\x9F\xBF", "\"\xED\x9F\xBF\""},
      {"\xE2\x82", "\"\\ufffd\\ufffd\""},
      {"\xE2\x82z", "\"\\ufffd\\ufffdz\""},
      {"\xF0\x8F\xBF\xBF", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xF5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xFF\xFE", "\"\\ufffd\\ufffd\""},
      {"\xF0\x9F\x98", "\"\\ufffd\\ufffd\\ufffd\""},
  };
  for (const QuoteCase& c : kCases) {
    EXPECT_EQ(jsonQuote(c.text), c.quoted) << "text: " << testing::PrintToString(c.text);
  }
}

TEST(JsonQuoteTest, QuotedTextReadsBackUnchanged) {
  const char kText[] = "<>&\t\"\\\x01\x7f\xE2\x80\xA8 caf\xC3\xA9\0end";
  const std::string text(kText, sizeof kText - 1);
  Result<nlohmann::ordered_json> read = parseWholeJsonValue(jsonQuote(text));
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value().get<std::string>(), text);
}

TEST(JsonObjectOfStringsTest, CompactInByteOrderOfNames) {
  EXPECT_EQ(jsonObjectOfStrings({}), "{}");
  EXPECT_EQ(jsonObjectOfStrings({{"password", "p<w>"}, {"email", "a@b"}, {"Zeta", "z"}}),
            "{\"Zeta\":\"z\",\"email\":\"a@b\",\"password\":\"p\\u003cw\\u003e\"}");
}

TEST(RepairUtf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(repairUtf8("a\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(repairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repairUtf8("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repairUtf8(""), "");
}

TEST(ParseJsonTest, FirstValueIgnoresWhatFollows) {
  const char* kTexts[] = {"{\"a\":1} trailing", "{\"a\":1}{\"b\":2}", "  {\"a\":1}\n\xFF garbage", "{\"a\":1}]"};
  for (const char* text : kTexts) {
    Result<nlohmann::ordered_json> read = parseFirstJsonValue(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(read.value().dump(), "{\"a\":1}") << text;
  }
}

TEST(ParseJsonTest, WholeValueAllowsOnlyWhiteSpaceAround) {
  Result<nlohmann::ordered_json> read = parseWholeJsonValue(" \t\r\n[1, \"x\"] \n");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read.value().dump(), "[1,\"x\"]");
  EXPECT_FALSE(parseWholeJsonValue("[1] x").ok());
  EXPECT_FALSE(parseWholeJsonValue("{}{}").ok());
}

TEST(ParseJsonTest, TextsWithoutAValueFail) {
  const char* kTexts[] = {"", " ", " \n\t\r ", "{", "{\"a\":}", "nul", "\xEF\xBB\xBF{}", "// c\n{}", "'x'"};
  for (const char* text : kTexts) {
    EXPECT_FALSE(parseFirstJsonValue(text).ok()) << testing::PrintToString(std::string(text));
    EXPECT_FALSE(parseWholeJsonValue(text).ok()) << testing::PrintToString(std::string(text));
  }
}

TEST(ParseJsonTest, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  Result<nlohmann::ordered_json> read = parseFirstJsonValue("[\"a\x80z\", \"\xC0\xAF\"]");
  ASSERT_TRUE(read.ok()) << read.error().text;
  EXPECT_EQ(read.value()[0].get<std::string>(), "a\xEF\xBF\xBDz");
  EXPECT_EQ(read.value()[1].get<std::string>(), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ParseJsonTest, EscapedSurrogatesOutsideAPairReadAsReplacementCharacter) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case kCases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"\"\\ude00x\"", "\xEF\xBF\xBDx"},
      {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // An escaped backslash before "u" is no \u escape.
      {"\"\\\\ud83d\"", "\\ud83d"},
      {"\"\\u00e9\\u2028\"", "\xC3\xA9\xE2\x80\xA8"},
  };
  for (const Case& c : kCases) {
    Result<nlohmann::ordered_json> read = parseWholeJsonValue(c.json);
    ASSERT_TRUE(read.ok()) << c.json << ": " << read.error().text;
    EXPECT_EQ(read.value().get<std::string>(), c.text) << c.json;
  }
}

TEST(ParseJsonTest, ObjectsKeepRepeatedMembersInDocumentOrder) {
  Result<nlohmann::ordered_json> read = parseFirstJsonValue("{\"a\":1,\"b\":{\"c\":[2,{\"d\":3}]},\"a\":4}");
  ASSERT_TRUE(read.ok()) << read.error().text;
  const auto& object = *read.value().get_ptr<const nlohmann::ordered_json::object_t*>();
  std::vector<std::pair<std::string, nlohmann::ordered_json>> members(object.begin(), object.end());
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "a");
  EXPECT_EQ(members[0].second, 1);
  EXPECT_EQ(members[1].second.dump(), "{\"c\":[2,{\"d\":3}]}");
  EXPECT_EQ(members[2].first, "a");
  EXPECT_EQ(members[2].second, 4);
}

TEST(JsonNameMatchesTest, ExactOrUnderGoCaseFolding) {
  struct Case {
    std::string member;
    std::string field;
    bool matches;
  };
  const Case kCases[] = {
      {"accessToken", "accessToken", true},
      {"ACCESSTOKEN", "accessToken", true},
      {"AccessToken", "accessToken", true},
      {"accesstoken", "accessToken", true},
      {"access_token", "accessToken", false},
      {"accessToken ", "accessToken", false},
      {"accessTo", "accessToken", false},
      {"", "key", false},
      {"\xE2\x84\xAA" "ey", "key", true},         // KELVIN SIGN folds to k
      {"path\xC5\xBF", "paths", true},              // LONG S folds to s
      {"\xC4\xB0", "i", false},                     // dotted capital I does not
      {"ke\xC3\xBD", "key", false},
      {"k\x80y", "key", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(jsonNameMatches(c.member, c.field), c.matches) << c.member << " vs " << c.field;
  }
}

}  // namespace
