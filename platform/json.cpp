#include "platform/json.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/utf8.hpp"

namespace {

void appendUnicodeEscape(std::string& out, unsigned value) {
  static const char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The four hex digits at text[at] as a number, if they are four hex digits.
bool readHex4(std::string_view text, size_t at, unsigned& value) {
  if (at + 4 > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else return false;
  }
  return true;
}

bool isHighSurrogate(unsigned value) { return value >= 0xD800 && value <= 0xDBFF; }
bool isLowSurrogate(unsigned value) { return value >= 0xDC00 && value <= 0xDFFF; }

// Go's decoder reads an escaped surrogate that is not part of a pair as
// U+FFFD; nlohmann/json refuses it. Rewriting such escapes to \ufffd before
// parsing gives Go's reading without touching anything else.
std::string replaceLoneSurrogateEscapes(std::string text) {
  if (text.find("\\u") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (!inString || (c != '\\' && c != '"')) {
      if (c == '"') inString = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out += c;
      ++i;
      continue;
    }
    unsigned value = 0;
    if (i + 1 >= text.size() || text[i + 1] != 'u' || !readHex4(text, i + 2, value)) {
      // Any other escape: copied as it is, so that "\\u" stays two characters.
      out.append(text, i, 2);
      i += 2;
      continue;
    }
    unsigned next = 0;
    if (isHighSurrogate(value) && i + 7 < text.size() && text[i + 6] == '\\' &&
        text[i + 7] == 'u' && readHex4(text, i + 8, next) && isLowSurrogate(next)) {
      out.append(text, i, 12);
      i += 12;
      continue;
    }
    if (isHighSurrogate(value) || isLowSurrogate(value)) {
      out += "\\ufffd";
    } else {
      out.append(text, i, 6);
    }
    i += 6;
  }
  return out;
}

using Json = nlohmann::ordered_json;
using Members = std::vector<std::pair<const std::string, Json>>;

// Builds the value like nlohmann's own DOM parser, except that an object keeps
// every member in document order, repeated names included: a decoder applies
// them in turn, so the later of two equal names wins, as in Go.
class DocumentBuilder {
 public:
  Json root;
  std::string errorText;

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool value) { return add(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return add(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return add(Json(value)); }
  bool number_float(Json::number_float_t value, const std::string&) { return add(Json(value)); }
  bool string(std::string& value) { return add(Json(std::move(value))); }
  bool binary(Json::binary_t& value) { return add(Json::binary(std::move(value))); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    errorText = error.what();
    return false;
  }

 private:
  std::vector<Json*> open_;
  std::string key_;

  // Places the value in the innermost open container (or as the root) and
  // returns where it now lives. Only the innermost container ever grows, so
  // the pointers to the open ones stay valid.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.push_back(std::move(value));
      return &container.back();
    }
    Members& members = *container.get_ptr<Json::object_t*>();
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }
  bool open(Json container) {
    open_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    open_.pop_back();
    return true;
  }
};

Result<Json> parseJson(std::string_view text, bool strict) {
  // A byte order mark is no JSON text (Go refuses it); nlohmann would skip it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error{"invalid character at the start of JSON text"};
  std::string input = replaceLoneSurrogateEscapes(repairUtf8(text));
  DocumentBuilder builder;
  try {
    bool ok = Json::sax_parse(input.begin(), input.end(), &builder, Json::input_format_t::json, strict);
    if (!ok) return Error{builder.errorText.empty() ? "invalid JSON text" : builder.errorText};
  } catch (const std::exception& error) {
    return Error{error.what()};
  }
  return std::move(builder.root);
}

// Go's case folding as it matters for ASCII field names: ASCII letters fold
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

}  // namespace

std::string jsonQuote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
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

Result<nlohmann::ordered_json> parseFirstJsonValue(std::string_view text) { return parseJson(text, false); }

Result<nlohmann::ordered_json> parseWholeJsonValue(std::string_view text) { return parseJson(text, true); }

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
