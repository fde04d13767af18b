#include "platform/flags.hpp"

#include <cstdint>
#include <optional>

#include "platform/hex.hpp"
#include "platform/utf8.hpp"

void FlagSet::defineText(const std::string& name, const std::string& usage, std::string* value) {
  value->clear();
  options_[name] = Option{usage, value, nullptr};
}

void FlagSet::defineSwitch(const std::string& name, const std::string& usage, bool* value) {
  *value = false;
  options_[name] = Option{usage, nullptr, value};
}

namespace {

FlagSet::Parsed parseError(std::string message) {
  FlagSet::Parsed parsed;
  parsed.outcome = FlagSet::Outcome::kError;
  parsed.message = std::move(message);
  return parsed;
}

// A switch's value: 1, t, T, TRUE, true or True turns it on; 0, f, F, FALSE,
// false or False turns it off; any other spelling is an error.
std::optional<bool> parseBool(const std::string& text) {
  for (const char* on : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == on) return true;
  }
  for (const char* off : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == off) return false;
  }
  return std::nullopt;
}

}  // namespace

FlagSet::Parsed FlagSet::parse(const std::vector<std::string>& args) {
  size_t next = 0;
  auto leftOver = [&]() {
    Parsed parsed;
    parsed.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
    return parsed;
  };

  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') return leftOver();  // the first operand
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++next;  // "--" itself is dropped
        return leftOver();
      }
    }
    std::string name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return parseError("bad flag syntax: " + arg);
    ++next;

    // An "=" in first place was refused above, so a name is never empty.
    bool hasValue = false;
    std::string value;
    if (size_t equals = name.find('=', 1); equals != std::string::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name.resize(equals);
    }

    auto found = options_.find(name);
    if (found == options_.end()) {
      if (name == "h" || name == "help") {
        Parsed parsed;
        parsed.outcome = Outcome::kHelp;
        return parsed;
      }
      return parseError("flag provided but not defined: -" + name);
    }
    const Option& option = found->second;

    if (option.on) {
      if (!hasValue) {
        *option.on = true;  // a switch never takes the next argument
        continue;
      }
      std::optional<bool> on = parseBool(value);
      if (!on) {
        return parseError("invalid boolean value " + quoteForMessage(value) + " for -" + name +
                          ": parse error");
      }
      *option.on = *on;
      continue;
    }

    if (!hasValue) {
      if (next == args.size()) return parseError("flag needs an argument: -" + name);
      value = args[next++];  // taken whole, even when it looks like an option
    }
    *option.text = value;
  }
  return leftOver();
}

std::string FlagSet::usageListing() const {
  std::string listing = head_;
  for (const auto& [name, option] : options_) {
    std::string entry = "  -" + name;
    if (option.text) entry += " string";
    // One-letter switches keep their usage on the same line.
    entry += entry.size() <= 4 ? "\t" : "\n    \t";
    for (char c : option.usage) {
      entry += c;
      if (c == '\n') entry += "    \t";
    }
    listing += entry + "\n";
  }
  return listing;
}

std::string FlagSet::stopMessage(const Parsed& parsed) const {
  switch (parsed.outcome) {
    case Outcome::kParsed: return "";
    case Outcome::kHelp: return usageListing();
    case Outcome::kError: return parsed.message + "\n" + usageListing();
  }
  return "";
}

namespace {

struct Range {
  uint32_t first, last;
};

// Non-ASCII characters that quoting escapes: controls, spaces other than
// U+0020, line and paragraph separators, format characters, private use and
// noncharacters. Unassigned code points beyond these are left as they are.
constexpr Range kNotPrintable[] = {
    {0x0080, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},
    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
    {0x205F, 0x206F},   {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
    {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0000, 0xE00FF},
    {0xF0000, 0x10FFFF},
};

bool isPrintable(uint32_t codePoint) {
  if (codePoint < 0x80) return codePoint >= 0x20 && codePoint != 0x7F;
  if ((codePoint & 0xFFFE) == 0xFFFE) return false;  // U+FFFE, U+FFFF in every plane
  for (const Range& range : kNotPrintable) {
    if (codePoint >= range.first && codePoint <= range.last) return false;
  }
  return true;
}

// A character that is not printable, escaped: the C escape where there is
// one, \x for the other ASCII controls, otherwise \u or \U with four or
// eight hex digits.
void appendEscape(std::string& out, uint32_t codePoint) {
  switch (codePoint) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (codePoint < 0x20 || codePoint == 0x7F) {
    out += "\\x";
    appendHex(out, codePoint, 2);
  } else if (codePoint < 0x10000) {
    out += "\\u";
    appendHex(out, codePoint, 4);
  } else {
    out += "\\U";
    appendHex(out, codePoint, 8);
  }
}

}  // namespace

std::string quoteForMessage(const std::string& text) {
  std::string quoted = "\"";
  for (size_t at = 0; at < text.size();) {
    Utf8Char decoded = decodeUtf8(text, at);
    if (decoded.width == 0) {
      quoted += "\\x";
      appendHex(quoted, static_cast<unsigned char>(text[at]), 2);
      ++at;
      continue;
    }
    uint32_t codePoint = decoded.codePoint;
    if (codePoint == '"' || codePoint == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(codePoint);
    } else if (isPrintable(codePoint)) {
      quoted.append(text, at, decoded.width);
    } else {
      appendEscape(quoted, codePoint);
    }
    at += decoded.width;
  }
  return quoted + "\"";
}
