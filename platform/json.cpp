#include "platform/json.hpp"

#include <charconv>
#include <cstdint>
#include <system_error>
#include <utility>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
  out += "\\u";
  appendHex(out, value, 4);
}

// The four hex digits at text[at] as a number, if they are four hex digits.
bool readHex4(std::string_view text, size_t at, unsigned& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    int digit = hexDigitValue(text[i]);
    if (digit < 0) return false;
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return true;
}

bool isHighSurrogate(unsigned value) { return value >= 0xD800 && value <= 0xDBFF; }
bool isLowSurrogate(unsigned value) { return value >= 0xDC00 && value <= 0xDFFF; }

void appendUtf8(std::string& out, uint32_t codePoint) {
  if (codePoint < 0x80) {
    out += static_cast<char>(codePoint);
  } else if (codePoint < 0x800) {
    out += static_cast<char>(0xC0 | (codePoint >> 6));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else if (codePoint < 0x10000) {
    out += static_cast<char>(0xE0 | (codePoint >> 12));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (codePoint >> 18));
    out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (codePoint & 0x3F));
  }
}

constexpr uint32_t kReplacementCharacter = 0xFFFD;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII that a JSON string holds as it is: no quote, no backslash, no control.
bool isPlainStringByte(unsigned char byte) {
  return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
}

// Case folding as it matters for ASCII field names: ASCII letters fold
// to upper case, and two non-ASCII letters fold onto ASCII ones.
uint32_t foldRune(uint32_t rune) {
  if (rune >= 'a' && rune <= 'z') return rune - ('a' - 'A');
  if (rune == 0x212A) return 'K';  // KELVIN SIGN
  if (rune == 0x017F) return 'S';  // LATIN SMALL LETTER LONG S
  return rune;
}

// The rune at text[at] and its length; an invalid byte reads as U+FFFD.
std::pair<uint32_t, size_t> decodeRune(std::string_view text, size_t at) {
  Utf8Char decoded = decodeUtf8(text, at);
  if (decoded.width == 0) return {0xFFFD, 1};
  return {decoded.codePoint, decoded.width};
}

// Printable ASCII that goes into a JSON string as it is, one entry a byte.
struct PlainInJson {
  bool byte[256] = {};
  constexpr PlainInJson() {
    for (int c = 0x20; c < 0x7f; ++c) byte[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  }
};
constexpr PlainInJson kPlainInJson;

bool isPlainInJson(unsigned char c) { return kPlainInJson.byte[c]; }

}  // namespace

void appendJsonQuoted(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    // A run of bytes that need no escaping goes in at once.
    size_t plain = i;
    while (plain < text.size() && isPlainInJson(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > i) {
      out.append(text, i, plain - i);
      i = plain;
      continue;
    }
    Utf8Char decoded = decodeUtf8(text, i);
    if (decoded.width == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Valid in JSON, but they end a line in JavaScript.
    if (decoded.codePoint == 0x2028 || decoded.codePoint == 0x2029) {
      appendUnicodeEscape(out, decoded.codePoint);
      i += decoded.width;
      continue;
    }
    if (decoded.width > 1) {
      out.append(text, i, decoded.width);
      i += decoded.width;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        // < > & are escaped so that the text can sit inside HTML unharmed.
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          appendUnicodeEscape(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
}

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonQuoted(out, text);
  return out;
}

std::string jsonObjectOfStrings(const std::map<std::string, std::string>& members) {
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += jsonQuote(name);
    out += ':';
    out += jsonQuote(value);
  }
  out += '}';
  return out;
}

std::string repairUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t length = decodeUtf8(text, i).width;
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

JsonReader::Kind JsonReader::peek() {
  skipWhiteSpace();
  if (failed_ || at_ >= text_.size()) return Kind::Invalid;
  char c = text_[at_];
  switch (c) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default: return c == '-' || isDigit(c) ? Kind::Number : Kind::Invalid;
  }
}

bool JsonReader::readString(std::string& text) {
  if (peek() != Kind::String) return fail();
  std::string decoded;
  if (!scanString(&decoded)) return false;
  text = std::move(decoded);
  return true;
}

bool JsonReader::readNumber(std::string_view& text) {
  if (peek() != Kind::Number) return fail();
  std::size_t start = at_;
  if (!skipNumber()) return false;
  text = text_.substr(start, at_ - start);
  return true;
}

bool JsonReader::skipValue() {
  // The closers of the containers opened inside this value, innermost last:
  // a loop over the text instead of a call per level, so that no depth can
  // exhaust the stack.
  std::string closers;
  while (true) {
    // At the start of a value.
    Kind kind = peek();
    if (kind == Kind::Array || kind == Kind::Object) {
      closers += kind == Kind::Array ? ']' : '}';
      ++at_;
      skipWhiteSpace();
      if (!consume(closers.back())) {
        if (kind == Kind::Object && !skipMemberName()) return false;
        continue;  // with its first element or member value
      }
      closers.pop_back();
    } else {
      bool skipped = kind == Kind::Null      ? skipLiteral("null")
                     : kind == Kind::Boolean ? skipLiteral(text_[at_] == 't' ? "true" : "false")
                     : kind == Kind::Number  ? skipNumber()
                     : kind == Kind::String  ? scanString(nullptr)
                                             : fail();
      if (!skipped) return false;
    }
    // After a value: close the containers that end here, then go on with
    // the next element or member.
    while (true) {
      if (closers.empty()) return true;
      skipWhiteSpace();
      if (consume(closers.back())) {
        closers.pop_back();
        continue;
      }
      if (!consume(',')) return fail();
      if (closers.back() == '}' && !skipMemberName()) return false;
      break;
    }
  }
}

bool JsonReader::enterArray() {
  if (peek() != Kind::Array) return fail();
  ++at_;
  open_.push_back({']', true});
  return true;
}

bool JsonReader::nextElement() { return nextInContainer(']'); }

bool JsonReader::enterObject() {
  if (peek() != Kind::Object) return fail();
  ++at_;
  open_.push_back({'}', true});
  return true;
}

bool JsonReader::nextMember(std::string& name) {
  if (!nextInContainer('}')) return false;
  if (peek() != Kind::String) return fail();
  name.clear();
  if (!scanString(&name)) return false;
  skipWhiteSpace();
  return consume(':') || fail();
}

bool JsonReader::atEndOfText() {
  skipWhiteSpace();
  return !failed_ && at_ == text_.size();
}

void JsonReader::skipWhiteSpace() {
  while (at_ < text_.size()) {
    char c = text_[at_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++at_;
  }
}

bool JsonReader::consume(char c) {
  if (failed_ || at_ >= text_.size() || text_[at_] != c) return false;
  ++at_;
  return true;
}

bool JsonReader::fail() {
  failed_ = true;
  return false;
}

bool JsonReader::readBoolean(bool& value) {
  if (peek() != Kind::Boolean) return fail();
  bool isTrue = text_[at_] == 't';
  if (!skipValue()) return false;
  value = isTrue;
  return true;
}

bool JsonReader::skipLiteral(std::string_view word) {
  if (text_.substr(at_, word.size()) != word) return fail();
  at_ += word.size();
  return true;
}

// The number's grammar only: its value is never needed, so a number of any
// magnitude or precision is as good as any other.
bool JsonReader::skipNumber() {
  auto digits = [&] {
    std::size_t start = at_;
    while (at_ < text_.size() && isDigit(text_[at_])) ++at_;
    return at_ > start;
  };
  consume('-');
  if (!consume('0') && !digits()) return fail();
  if (consume('.') && !digits()) return fail();
  if (consume('e') || consume('E')) {
    if (!consume('+')) consume('-');
    if (!digits()) return fail();
  }
  return true;
}

// The string at the cursor, decoded into `text` unless that is null.
bool JsonReader::scanString(std::string* text) {
  if (!consume('"')) return fail();
  while (at_ < text_.size()) {
    // A run of bytes that stand for themselves goes in at once.
    std::size_t runEnd = at_;
    while (runEnd < text_.size() && isPlainStringByte(static_cast<unsigned char>(text_[runEnd]))) ++runEnd;
    if (runEnd > at_) {
      if (text) text->append(text_, at_, runEnd - at_);
      at_ = runEnd;
      continue;
    }
    auto byte = static_cast<unsigned char>(text_[at_]);
    if (byte == '"') {
      ++at_;
      return true;
    }
    if (byte < 0x20) return fail();
    if (byte == '\\') {
      if (!scanEscape(text)) return false;
      continue;
    }
    if (byte < 0x80) {
      if (text) *text += static_cast<char>(byte);
      ++at_;
      continue;
    }
    Utf8Char decoded = decodeUtf8(text_, at_);
    if (decoded.width == 0) {
      if (text) appendUtf8(*text, kReplacementCharacter);
      ++at_;
      continue;
    }
    if (text) text->append(text_, at_, decoded.width);
    at_ += decoded.width;
  }
  return fail();  // the text ends inside the string
}

// The escape at the cursor (its backslash included).
bool JsonReader::scanEscape(std::string* text) {
  if (at_ + 1 >= text_.size()) return fail();
  char c = text_[at_ + 1];
  static constexpr std::string_view kSimple = "\"\\/bfnrt";
  static constexpr std::string_view kMeaning = "\"\\/\b\f\n\r\t";
  if (std::size_t found = kSimple.find(c); found != std::string_view::npos) {
    if (text) *text += kMeaning[found];
    at_ += 2;
    return true;
  }
  unsigned value = 0;
  if (c != 'u' || !readHex4(text_, at_ + 2, value)) return fail();
  at_ += 6;
  uint32_t codePoint = value;
  unsigned next = 0;
  if (isHighSurrogate(value) && text_.substr(at_, 2) == "\\u" && readHex4(text_, at_ + 2, next) &&
      isLowSurrogate(next)) {
    codePoint = 0x10000 + ((value - 0xD800) << 10) + (next - 0xDC00);
    at_ += 6;
  } else if (isHighSurrogate(value) || isLowSurrogate(value)) {
    // A surrogate outside a pair stands for no character.
    codePoint = kReplacementCharacter;
  }
  if (text) appendUtf8(*text, codePoint);
  return true;
}

bool JsonReader::skipMemberName() {
  skipWhiteSpace();
  if (!scanString(nullptr)) return false;
  skipWhiteSpace();
  return consume(':') || fail();
}

bool JsonReader::nextInContainer(char closer) {
  if (failed_ || open_.empty() || open_.back().closer != closer) return fail();
  skipWhiteSpace();
  if (consume(closer)) {
    open_.pop_back();
    return false;
  }
  bool first = open_.back().empty;
  open_.back().empty = false;
  if (!first && !consume(',')) return fail();
  return true;
}

bool jsonNameMatches(std::string_view member, std::string_view field) {
  if (member == field) return true;
  size_t m = 0, f = 0;
  while (m < member.size() && f < field.size()) {
    auto [memberRune, memberLength] = decodeRune(member, m);
    auto [fieldRune, fieldLength] = decodeRune(field, f);
    if (foldRune(memberRune) != foldRune(fieldRune)) return false;
    m += memberLength;
    f += fieldLength;
  }
  return m == member.size() && f == field.size();
}

bool readWholeArray(std::string_view text, const std::function<bool(JsonReader&)>& element) {
  JsonReader reader(text);
  if (!reader.enterArray()) return false;
  while (reader.nextElement()) {
    if (!element(reader)) return false;
  }
  return !reader.failed() && reader.atEndOfText();
}

bool readIntegerMember(JsonReader& reader, std::int64_t& field) {
  if (reader.peek() != JsonReader::Kind::Number) return reader.skipValue();
  std::string_view text;
  if (!reader.readNumber(text)) return false;
  std::int64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure == std::errc() && end == text.data() + text.size()) field = value;
  return true;
}

bool readBooleanMember(JsonReader& reader, bool& field) {
  if (reader.peek() != JsonReader::Kind::Boolean) return reader.skipValue();
  return reader.readBoolean(field);
}

bool readStringMember(JsonReader& reader, std::string& field) {
  if (reader.peek() != JsonReader::Kind::String) return reader.skipValue();
  return reader.readString(field);
}

bool readStringMember(JsonReader& reader, std::optional<std::string>& field) {
  if (reader.peek() != JsonReader::Kind::String) return reader.skipValue();
  std::string text;
  if (!reader.readString(text)) return false;
  field = std::move(text);
  return true;
}
