/*
 * Checks the JSON writer byte for byte and drives the reader as a cursor that moves forward
 * through one text. The tests enter an object or array, ask for the next member or element, and
 * read or skip its value before asking again; two helpers run that loop and collect names or
 * strings. The loop also ends on malformed input, so failed() has to tell an error from a proper
 * end, and after a failure later reads return false. Text behind the first value is no failure by
 * itself: atEndOfText() is the separate check that nothing but white space is left.
 */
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
    // PrintToString escapes control and invalid bytes, which would garble the failure message if
    // streamed as they are.
    EXPECT_EQ(jsonQuote(c.text), c.quoted) << "text: " << testing::PrintToString(c.text);
  }
}

TEST(JsonQuoteTest, QuotedTextReadsBackUnchanged) {
  const char kText[] = "<>&\t\"\\\x01\x7f\xE2\x80\xA8 caf\xC3\xA9\0end";
  // The length is passed because the text holds a NUL before "end"; building from the pointer
  // alone would stop there. The 1 taken off is the literal's own terminator.
  const std::string text(kText, sizeof kText - 1);
  const std::string quoted = jsonQuote(text);
  JsonReader reader(quoted);
  std::string read;
  ASSERT_TRUE(reader.readString(read));
  EXPECT_TRUE(reader.atEndOfText());
  EXPECT_EQ(read, text);
}

TEST(JsonObjectOfStringsTest, CompactInByteOrderOfNames) {
  EXPECT_EQ(jsonObjectOfStrings({}), "{}");
  EXPECT_EQ(jsonObjectOfStrings({{"password", "p<w>"}, {"email", "a@b"}, {"Zeta", "z"}}),
            "{\"Zeta\":\"z\",\"email\":\"a@b\",\"password\":\"p\\u003cw\\u003e\"}");
}

// Follows the one-for-each-byte rule of jsonQuote, but writes U+FFFD as its three UTF-8 bytes
// instead of an escape. Repaired text can therefore be longer than its input: the two bytes
// "\xC0\xAF" become six.
TEST(RepairUtf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(repairUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  EXPECT_EQ(repairUtf8("a\x80z"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(repairUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repairUtf8("\xED\xA0\x80!"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!");
  EXPECT_EQ(repairUtf8("\xE2\x82"), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(repairUtf8(""), "");
}

// The member names of the object at the reader's cursor, each value skipped.
std::vector<std::string> memberNames(JsonReader& reader) {
  std::vector<std::string> names;
  // An empty list stands for an empty object as well as for a value that is no object.
  if (!reader.enterObject()) return names;
  std::string name;
  while (reader.nextMember(name)) {
    // The name is recorded before its value is skipped, so a list cut short by a bad value still
    // ends with that member's name.
    names.push_back(name);
    if (!reader.skipValue()) break;
  }
  return names;
}

// The string elements of the array at the reader's cursor.
std::vector<std::string> stringElements(JsonReader& reader) {
  std::vector<std::string> elements;
  if (!reader.enterArray()) return elements;
  while (reader.nextElement()) {
    // The element is added first and then filled in place. When the read fails, an empty string
    // stays behind as the last element, so callers that care also look at failed().
    if (!reader.readString(elements.emplace_back())) break;
  }
  return elements;
}

// The reader stops right after the closing brace and does not judge the rest. Even the invalid
// byte \xFF behind the value leaves failed() false; atEndOfText() alone reports the leftover.
TEST(JsonReaderTest, FirstValueIgnoresWhatFollows) {
  const char* kTexts[] = {"{\"a\":1} trailing", "{\"a\":1}{\"b\":2}", "  {\"a\":1}\n\xFF garbage",
                          "{\"a\":1}]"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(text);
    JsonReader reader(text);
    EXPECT_EQ(memberNames(reader), std::vector<std::string>{"a"});
    EXPECT_FALSE(reader.failed());
    EXPECT_FALSE(reader.atEndOfText());
  }
}

TEST(JsonReaderTest, WholeValueAllowsOnlyWhiteSpaceAround) {
  JsonReader spaced(" \t\r\n[\"1\", \"x\"] \n");
  EXPECT_EQ(stringElements(spaced), (std::vector<std::string>{"1", "x"}));
  EXPECT_TRUE(spaced.atEndOfText());
  // The first two rows leave a second token or value. The third ends in a form feed, which is not
  // among JSON's four white space characters: space, tab, line feed and carriage return.
  for (const char* text : {"[1] x", "{}{}", "[1]\f"}) {
    SCOPED_TRACE(text);
    JsonReader reader(text);
    EXPECT_TRUE(reader.skipValue());
    EXPECT_FALSE(reader.atEndOfText());
  }
}

// A missing value is a failure, not a quiet end of input, so empty and blank texts fail like
// cut-off ones. A byte order mark, a comment and single quotes are not JSON either and get no
// leniency.
TEST(JsonReaderTest, TextsWithoutAValueFail) {
  const char* kTexts[] = {"", " ", " \n\t\r ", "{", "{\"a\":}", "nul", "\xEF\xBB\xBF{}", "// c\n{}", "'x'"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    JsonReader reader(text);
    EXPECT_FALSE(reader.skipValue());
    EXPECT_TRUE(reader.failed());
  }
}

TEST(JsonReaderTest, MalformedStructuresFail) {
  const char* kTexts[] = {"[1,]",
                          "{\"a\":1,}",
                          "[1 2]",
                          "{\"a\" 1}",
                          "{1:2}",
                          "[}",
                          "{]",
                          "{\"a\":1]",
                          "[,1]",
                          "{,}",
                          "[\"a\"",
                          "\"open",
                          "\"tab\there\"",
                          "\"\\x\"",
                          "\"\\u12g4\"",
                          "tru",
                          "nulls",
                          "[true false]",
                          "{\"a\":1 \"b\":2}"};
  for (const char* text : kTexts) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    JsonReader reader(text);
    // The two conditions are joined because the error may show at either point: skipValue() may
    // refuse the text, or accept a first value and leave something behind it. With "nulls" the
    // test accepts both outcomes.
    EXPECT_FALSE(reader.skipValue() && reader.atEndOfText());
  }
}

// Skipping checks a number's form without rejecting it for size, so an ignored member such as
// 1e999, beyond a double's range, cannot spoil the rest of the document.
TEST(JsonReaderTest, NumbersOfAnyMagnitudeAreWellFormed) {
  const std::string kLong(5000, '9');
  const std::string kNumbers[] = {"0",
                                  "-0",
                                  "1e999",
                                  "-1e400",
                                  "1E+999999999999",
                                  "2.5e-99999",
                                  kLong,
                                  "-" + kLong + "." + kLong + "e" + kLong,
                                  "0.0"};
  for (const std::string& number : kNumbers) {
    SCOPED_TRACE(number.substr(0, 40));
    // Puts the number before a "," and before a "]", the two places where its end must be found.
    // For "0" the text is {"ignored":0,"next":[0]}.
    const std::string text = "{\"ignored\":" + number + ",\"next\":[" + number + "]}";
    JsonReader reader(text);
    EXPECT_EQ(memberNames(reader), (std::vector<std::string>{"ignored", "next"}));
    EXPECT_TRUE(reader.atEndOfText());
  }
}

TEST(JsonReaderTest, MalformedNumbersFail) {
  const char* kNumbers[] = {"-",  "1.",   ".5",       "1e",  "1e+", "+1", "0x10",
                            "01", "1.e5", "Infinity", "NaN", "-.1", "--1"};
  for (const char* number : kNumbers) {
    SCOPED_TRACE(number);
    // Inside brackets a number that ends too early fails as well, so skipValue() alone decides. In
    // "[01]" the "0" is complete, and the "1" after it is neither "," nor "]".
    const std::string text = std::string("[") + number + "]";
    JsonReader reader(text);
    EXPECT_FALSE(reader.skipValue());
  }
}

// Far deeper than a call per level could go: skipping works in a loop.
TEST(JsonReaderTest, SkipsValuesNestedToAnyDepth) {
  constexpr int kDepth = 1'000'000;
  std::string arrays = std::string(kDepth, '[') + std::string(kDepth, ']');
  std::string objects;
  // Each round opens two levels, an object and an array, so 100,000 rounds nest 200,000 deep
  // around the single number.
  for (int i = 0; i < kDepth / 10; ++i) objects += "{\"a\":[";
  objects += "1e999";
  for (int i = 0; i < kDepth / 10; ++i) objects += "]}";
  struct Case {
    std::string name;
    std::string value;
    bool wellFormed;
  };
  // In "one closer short" the outermost array is still open when the outer text goes on, so
  // "after" is taken as an element and the ":" behind it is the error. "wrong closer" puts a "}"
  // where the innermost "[" needs its "]".
  const Case kCases[] = {
      {"arrays", arrays, true},
      {"objects and arrays", objects, true},
      {"one closer short", arrays.substr(0, arrays.size() - 1), false},
      {"wrong closer", std::string(kDepth, '[') + "}" + std::string(kDepth - 1, ']'), false},
      {"never closed", std::string(kDepth, '{'), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string text = "{\"deep\":" + c.value + ",\"after\":\"x\"}";
    JsonReader reader(text);
    std::vector<std::string> names = memberNames(reader);
    EXPECT_EQ(!reader.failed(), c.wellFormed);
    // Names are compared for well-formed rows alone, because memberNames has already recorded
    // "deep" when skipping its value fails.
    if (c.wellFormed) {
      EXPECT_EQ(names, (std::vector<std::string>{"deep", "after"}));
    }
  }
}

// Bad bytes inside a string are repaired as repairUtf8 does and are no error, unlike bad
// structure.
TEST(JsonReaderTest, InvalidUtf8InStringsReadsAsReplacementCharacter) {
  JsonReader reader("[\"a\x80z\", \"\xC0\xAF\"]");
  EXPECT_EQ(stringElements(reader), (std::vector<std::string>{"a\xEF\xBF\xBDz", "\xEF\xBF\xBD\xEF\xBF\xBD"}));
  EXPECT_FALSE(reader.failed());
}

TEST(JsonReaderTest, EscapesReadAsTheirCharacters) {
  struct Case {
    std::string json;
    std::string text;
  };
  const Case kCases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\ud83d\"", "\xEF\xBF\xBD"},
      {"\"\\ude00x\"", "\xEF\xBF\xBDx"},
      {"\"\\ud83d\\u0041\"",
       "\xEF\xBF\xBD"
       "A"},
      {"\"\\ud83d\\ud83d\\ude00\"", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      // An escaped backslash before "u" is no \u escape.
      {"\"\\\\ud83d\"", "\\ud83d"},
      {"\"\\u00e9\\u2028\"", "\xC3\xA9\xE2\x80\xA8"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
      {"\"\\u0000\\u007F\\u0041\"", std::string("\0\x7F"
                                                "A",
                                                3)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    JsonReader reader(c.json);
    std::string read;
    ASSERT_TRUE(reader.readString(read));
    EXPECT_EQ(read, c.text);
  }
}

// The reader neither merges nor rejects repeated names; which "a" counts is left to the caller.
TEST(JsonReaderTest, ObjectsGiveRepeatedMembersInDocumentOrder) {
  JsonReader reader("{\"a\":\"1\",\"b\":{\"c\":[2,{\"d\":3}]},\"a\":\"4\"}");
  ASSERT_TRUE(reader.enterObject());
  std::vector<std::pair<std::string, std::string>> members;
  std::string name;
  while (reader.nextMember(name)) {
    std::string value = "(skipped)";
    if (name == "a") {
      ASSERT_TRUE(reader.readString(value));
    } else {
      // Passes over the nested value as a whole. The next name is then the second "a", not "c" or
      // "d" from inside it.
      ASSERT_TRUE(reader.skipValue());
    }
    members.emplace_back(name, value);
  }
  EXPECT_FALSE(reader.failed());
  using Members = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(members, (Members{{"a", "1"}, {"b", "(skipped)"}, {"a", "4"}}));
}

TEST(JsonReaderTest, ReadingTheWrongKindFails) {
  for (const char* text : {"1", "null", "[\"x\"]", "{}", "true"}) {
    SCOPED_TRACE(text);
    JsonReader reader(text);
    // A marker value, to show that a failed read leaves its output untouched.
    std::string read = "kept";
    EXPECT_FALSE(reader.readString(read));
    EXPECT_EQ(read, "kept");
    EXPECT_TRUE(reader.failed());
    EXPECT_FALSE(reader.skipValue());  // nothing reads after a failure
  }
}

// A boolean member is read only when it is true or false; anything else
// is passed over and leaves the field as it was.
TEST(JsonReaderTest, BooleanMembersReadOnlyTrueOrFalse) {
  struct Case {
    const char* text;
    bool before;
    bool after;
  };
  // The 0 behind each value proves the cursor position: whatever was passed over, {"x":true}
  // included, the next element must be that 0. The true and false rows start from the opposite
  // value, so a field that was never written would show.
  const Case cases[] = {
      {"[true,0]", false, true}, {"[false,0]", true, false}, {"[\"true\",0]", false, false},
      {"[null,0]", true, true},  {"[1,0]", false, false},    {"[{\"x\":true},0]", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonReader reader(c.text);
    ASSERT_TRUE(reader.enterArray());
    ASSERT_TRUE(reader.nextElement());
    bool field = c.before;
    EXPECT_TRUE(readBooleanMember(reader, field));
    EXPECT_EQ(field, c.after);
    std::string_view next;
    ASSERT_TRUE(reader.nextElement());
    EXPECT_TRUE(reader.readNumber(next));
    EXPECT_EQ(next, "0");
  }
  // The plain readBoolean is strict where readBooleanMember is lenient: the string "true" makes it
  // fail and stops the reader.
  JsonReader wrong("\"true\"");
  bool field = false;
  EXPECT_FALSE(wrong.readBoolean(field));
  EXPECT_TRUE(wrong.failed());
}

// Folding works on characters, not bytes, so matching names can differ in length: KELVIN SIGN
// takes three bytes, which makes that member five bytes long against three for "key". A length
// comparison up front would lose such matches.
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
      {"\xE2\x84\xAA"
       "ey",
       "key", true},                    // KELVIN SIGN folds to k
      {"path\xC5\xBF", "paths", true},  // LONG S folds to s
      {"\xC4\xB0", "i", false},         // dotted capital I does not
      {"ke\xC3\xBD", "key", false},
      {"k\x80y", "key", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(jsonNameMatches(c.member, c.field), c.matches) << c.member << " vs " << c.field;
  }
}

}  // namespace
