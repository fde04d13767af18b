// The JSON text writer against nlohmann/json as the reference parser: what
// it writes is one valid JSON value that reads back as the same strings (each
// byte of invalid UTF-8 as U+FFFD), with none of the bytes it must escape.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Nothing a browser or a terminal could take for markup or control: every
// byte below 0x20, "<", ">", "&" and U+2028/U+2029 escaped.
void checkNothingRaw(const std::string& written) {
  for (unsigned char c : written) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', written);
  }
  FUZZ_CHECK(written.find("\xE2\x80\xA8") == std::string::npos, written);
  FUZZ_CHECK(written.find("\xE2\x80\xA9") == std::string::npos, written);
  FUZZ_CHECK(repairUtf8(written) == written, written);
}

// Compact writing: no white space between the tokens.
bool hasBlankOutsideStrings(const std::string& written) {
  bool inString = false;
  for (std::size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      return true;
    }
  }
  return false;
}

nlohmann::json parseReference(const std::string& written) {
  nlohmann::json value = nlohmann::json::parse(written, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!value.is_discarded(), written);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string text = input.ConsumeRandomLengthString(size);

  std::string quoted = jsonQuote(text);
  checkNothingRaw(quoted);
  nlohmann::json value = parseReference(quoted);
  FUZZ_CHECK(value.is_string(), quoted);
  FUZZ_CHECK(value.get<std::string>() == repairUtf8(text), quoted);

  std::map<std::string, std::string> members;
  while (input.remaining_bytes() > 0 && members.size() < 8) {
    std::string name = input.ConsumeRandomLengthString(32);
    members[name] = input.ConsumeRandomLengthString(64);
  }
  std::string object = jsonObjectOfStrings(members);
  checkNothingRaw(object);
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(object, nullptr, false);
  FUZZ_CHECK(!parsed.is_discarded() && parsed.is_object(), object);
  FUZZ_CHECK(!hasBlankOutsideStrings(object), object);
  bool namesWereValid = true;
  std::map<std::string, std::string> repaired;
  for (const auto& [name, member] : members) {
    namesWereValid = namesWereValid && repairUtf8(name) == name;
    repaired[repairUtf8(name)] = repairUtf8(member);
  }
  if (!namesWereValid) return 0;  // two names may repair to one; the order may change
  FUZZ_CHECK(parsed.size() == members.size(), object);
  std::string previous;
  bool first = true;
  for (const auto& [name, member] : parsed.items()) {
    FUZZ_CHECK(first || previous < name, object);  // ascending byte order of the names
    FUZZ_CHECK(member.is_string() && member.get<std::string>() == repaired[name], object);
    previous = name;
    first = false;
  }
  return 0;
}
