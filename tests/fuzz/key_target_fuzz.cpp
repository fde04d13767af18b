// The service's key decoding from the raw request target, and its checks of
// keys and email addresses, on any bytes: a decoded key encodes back to a
// target that decodes to the same key, and what the checks accept obeys
// their rules.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hex.hpp"
#include "platform/json.hpp"
#include "server/http/reply.hpp"
#include "server/service/target.hpp"
#include "server/service/validation.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

// Escapes even the bytes that need no escape, so that a slash, question mark or percent sign in
// the key cannot be taken for syntax: "a/b" becomes "%61%2F%62".
std::string percentEncodeAll(std::string_view key) {
  std::string out;
  for (unsigned char c : key) {
    out += '%';
    appendHex(out, c, 2, HexCase::kUpper);
  }
  return out;
}

// The range from tab to carriage return is bytes 9 to 13, so it takes in line feed, vertical tab
// and form feed as well. Unlike isspace, it does not depend on the locale.
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool hasControlByte(std::string_view text) {
  // Unsigned, because bytes of multi-byte UTF-8 would be negative in a signed char and pass for
  // control bytes.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

void checkKeyDecoding(const std::string& target) {
  std::optional<std::string> key = server::keyOfTarget(target);
  if (!key) return;
  FUZZ_CHECK(target.rfind("/files/", 0) == 0, target);
  std::optional<std::string> again = server::keyOfTarget("/files/" + percentEncodeAll(*key));
  FUZZ_CHECK(again && *again == *key, target);
  // "%zz" is no valid escape, so this holds only if the query is cut off before the
  // percent-decoding.
  std::optional<std::string> withQuery = server::keyOfTarget("/files/" + percentEncodeAll(*key) + "?x=%zz");
  FUZZ_CHECK(withQuery && *withQuery == *key, target);
}

void checkKeyRules(const std::string& key) {
  std::optional<std::string_view> problem = server::keyProblem(key);
  if (problem) {
    const std::string_view known[] = {server::message::kKeyLength, server::message::kKeyUtf8,
                                      server::message::kKeyControl, server::message::kKeySpace};
    FUZZ_CHECK(std::find(std::begin(known), std::end(known), *problem) != std::end(known), *problem);
    return;
  }
  // The limit counts bytes, not characters. The check for an empty key must also come before
  // front() and back() below.
  FUZZ_CHECK(!key.empty() && key.size() <= 255, key);
  FUZZ_CHECK(repairUtf8(key) == key, key);
  FUZZ_CHECK(!hasControlByte(key), key);
  FUZZ_CHECK(!isAsciiSpace(key.front()) && !isAsciiSpace(key.back()), key);
}

void checkEmailRules(const std::string& email) {
  std::string folded = server::foldEmail(email);
  FUZZ_CHECK(folded.size() == email.size() && server::foldEmail(folded) == folded, email);
  if (!server::isValidEmail(email)) return;
  FUZZ_CHECK(email.size() <= 254 && repairUtf8(email) == email, email);
  FUZZ_CHECK(!hasControlByte(email), email);
  for (char c : email) FUZZ_CHECK(!isAsciiSpace(c), email);
  // Splits at the last "@" and wants at least one byte on each side: "@x" fails with at = 0, and
  // "x@" fails because at + 1 equals the size.
  std::size_t at = email.rfind('@');
  FUZZ_CHECK(at != std::string::npos && at > 0 && at + 1 < email.size(), email);
  FUZZ_CHECK(server::isValidEmail(folded), email);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  checkKeyDecoding(bytes);
  // Random bytes seldom start with the prefix, so it is added here to get the input as far as the
  // decoding.
  checkKeyDecoding("/files/" + bytes);
  checkKeyRules(bytes);
  if (std::optional<std::string> key = server::keyOfTarget("/files/" + bytes)) checkKeyRules(*key);
  checkEmailRules(bytes);
  return 0;
}
