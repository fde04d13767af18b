// JSON text as vorly writes and reads it.
//
// Writing is done by hand, because the escaping must be exact: quote and
// backslash escaped; \b \t \n \f \r; other bytes below 0x20 and < > & as
// \u00XX with lower-case hex; U+2028 and U+2029 as \u2028 and \u2029; each
// byte that is not part of valid UTF-8 as \ufffd; everything else unchanged.
//
// Reading is done by JsonReader, front to back, one value at a time: the
// decoder asks for what its record expects and skips every other value.
// Nothing is built for a skipped value and nothing recurses, so a value
// nested as deep as the text allows costs one byte of memory per level, and
// a number of any magnitude is well-formed. Object members are matched to
// fields by name: exactly first, otherwise without regard to letter case.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text as a JSON string literal, quotes included.
std::string jsonQuote(std::string_view text);
// The same written at the end of `out`.
void appendJsonQuoted(std::string& out, std::string_view text);

// A compact JSON object of string members, in ascending byte order of the
// names, e.g. {"email":"a@b","password":"x"}.
std::string jsonObjectOfStrings(const std::map<std::string, std::string>& members);

// The text with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string repairUtf8(std::string_view text);

// A cursor over JSON text. Each call reads one step at the cursor and says
// whether that step was well-formed; after the first malformed step every
// call fails and failed() is true. Strings read with invalid UTF-8 replaced
// by U+FFFD (one per invalid byte), and escaped surrogates that are not part
// of a pair as U+FFFD too.
//
//   reader.enterObject();
//   std::string name;
//   while (reader.nextMember(name)) {
//     if (jsonNameMatches(name, "key")) reader.readString(key);
//     else reader.skipValue();
//   }
//   if (reader.failed()) ...
class JsonReader {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object, Invalid };

  // The reader keeps a view of the text, which must outlive it.
  explicit JsonReader(std::string_view text) : text_(text) {}
  explicit JsonReader(const char* text) : text_(text) {}
  JsonReader(std::string&&) = delete;

  // The kind of the value at the cursor, after white space, judged by its
  // first byte; Invalid at the end of the text, at a byte that starts no
  // value, and after a failure.
  Kind peek();

  // Reads the string at the cursor into `text`.
  bool readString(std::string& text);

  // Reads the number at the cursor as its text, whatever its magnitude.
  bool readNumber(std::string_view& text);

  // Reads the true or false at the cursor.
  bool readBoolean(bool& value);

  // Passes over the value at the cursor, whatever its kind and depth.
  bool skipValue();

  // Steps into the array at the cursor; nextElement() then says, before each
  // element, whether one follows (false at the closing bracket, which it
  // passes, and on a malformed text). The caller reads or skips each element.
  bool enterArray();
  bool nextElement();

  // Steps into the object at the cursor; nextMember() reads the next
  // member's name and the colon after it, and is false at the closing brace
  // (passed) or on a malformed text. The caller reads or skips each value.
  bool enterObject();
  bool nextMember(std::string& name);

  // Whether nothing but white space is left after the cursor.
  bool atEndOfText();

  bool failed() const { return failed_; }

 private:
  struct OpenContainer {
    char closer;
    bool empty;  // nothing read inside it yet
  };

  void skipWhiteSpace();
  bool consume(char c);
  bool fail();
  bool skipLiteral(std::string_view word);
  bool skipNumber();
  bool scanString(std::string* text);
  bool scanEscape(std::string* text);
  bool skipMemberName();
  bool nextInContainer(char closer);

  std::string_view text_;
  std::size_t at_ = 0;
  bool failed_ = false;
  // The containers entered with enterArray/enterObject, innermost last.
  std::vector<OpenContainer> open_;
};

// Reads the whole text as one JSON array: `element` is called at each
// element and must read or skip it. False, with whatever the calls did so
// far, when the text is not one well-formed array (white space around it
// allowed) or a call returns false.
bool readWholeArray(std::string_view text, const std::function<bool(JsonReader&)>& element);

// The member value at the cursor into `field` when it is a string; null and
// other kinds are passed over and leave the field as it was.
bool readStringMember(JsonReader& reader, std::string& field);
bool readStringMember(JsonReader& reader, std::optional<std::string>& field);

// The member value at the cursor into `field` when it is a whole number that
// fits; any other number, null and other kinds are passed over and leave the
// field as it was.
bool readIntegerMember(JsonReader& reader, std::int64_t& field);

// The member value at the cursor into `field` when it is true or false;
// other kinds are passed over and leave the field as it was.
bool readBooleanMember(JsonReader& reader, bool& field);

// Whether a JSON member name matches a field name: exactly, or without regard
// to letter case (ASCII letters, and the Kelvin sign and the long s, which
// fold onto k and s).
bool jsonNameMatches(std::string_view member, std::string_view field);
