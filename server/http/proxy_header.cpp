#include "server/http/proxy_header.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace server {
namespace {

constexpr std::string_view kLinePrefix = "PROXY ";
constexpr std::string_view kSignature{"\r\n\r\n\0\r\nQUIT\n", 12};

ProxyHeader malformed() { return ProxyHeader{ProxyHeader::State::malformed, 0, std::nullopt}; }
ProxyHeader incomplete() { return ProxyHeader{}; }

// Whether `bytes` are all of `whole` or a beginning of it.
bool beginsLike(std::string_view bytes, std::string_view whole) {
  return whole.substr(0, bytes.size()) == bytes.substr(0, whole.size());
}

std::vector<std::string_view> splitAtSpaces(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    auto space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) return fields;
    line.remove_prefix(space + 1);
  }
}

bool isPort(std::string_view text) {
  unsigned number = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), number);
  return !text.empty() && text.size() <= 5 && failure == std::errc() && end == text.data() + text.size() &&
         number <= 65535;
}

// "TCP4" or "TCP6", two addresses of that family and two ports, each
// field parted from the next by one space.
ProxyHeader readLine(std::string_view bytes) {
  auto end = bytes.find('\n');
  if (end == std::string_view::npos) {
    return bytes.size() >= kMaxProxyLineBytes ? malformed() : incomplete();
  }
  if (end + 1 > kMaxProxyLineBytes || end < 1 || bytes[end - 1] != '\r') return malformed();
  std::string_view line = bytes.substr(kLinePrefix.size(), end - 1 - kLinePrefix.size());
  ProxyHeader header{ProxyHeader::State::complete, end + 1, std::nullopt};
  if (line == "UNKNOWN" || line.rfind("UNKNOWN ", 0) == 0) return header;
  auto fields = splitAtSpaces(line);
  if (fields.size() != 5 || (fields[0] != "TCP4" && fields[0] != "TCP6")) return malformed();
  std::size_t size = fields[0] == "TCP4" ? 4 : 16;
  auto source = parseIpAddress(fields[1]);
  auto destination = parseIpAddress(fields[2]);
  if (!source || !destination || source->size != size || destination->size != size) return malformed();
  if (!isPort(fields[3]) || !isPort(fields[4])) return malformed();
  header.client = source;
  return header;
}

std::uint8_t byteAt(std::string_view bytes, std::size_t at) { return static_cast<std::uint8_t>(bytes[at]); }

// The binary form: after the signature, version 2 and a command (LOCAL or
// PROXY), the family and transport, the length of the rest, and for TCP over
// IPv4 or IPv6 the source address first.
ProxyHeader readBinary(std::string_view bytes) {
  if (bytes.size() < 16) return incomplete();
  std::uint8_t versionAndCommand = byteAt(bytes, 12);
  std::uint8_t familyAndTransport = byteAt(bytes, 13);
  std::size_t length = std::size_t(byteAt(bytes, 14)) << 8 | byteAt(bytes, 15);
  if (versionAndCommand >> 4 != 2 || (versionAndCommand & 0xf) > 1) return malformed();
  if (length > kMaxProxyBinaryLength) return malformed();
  if (bytes.size() < 16 + length) return incomplete();
  ProxyHeader header{ProxyHeader::State::complete, 16 + length, std::nullopt};
  bool local = (versionAndCommand & 0xf) == 0;
  if (local) return header;
  bool stream = (familyAndTransport & 0xf) == 1;
  std::size_t family = familyAndTransport >> 4;
  // Two addresses and two ports of two bytes each.
  std::size_t size = family == 1 ? 4 : family == 2 ? 16 : 0;
  if (!stream || size == 0) return header;
  if (length < 2 * size + 4) return malformed();
  IpAddress source;
  source.size = size;
  std::memcpy(source.bytes.data(), bytes.data() + 16, size);
  header.client = source;
  return header;
}

}  // namespace

ProxyHeader readProxyHeader(std::string_view bytes) {
  if (bytes.empty()) return incomplete();
  if (beginsLike(bytes, kLinePrefix)) {
    return bytes.size() < kLinePrefix.size() ? incomplete() : readLine(bytes);
  }
  if (beginsLike(bytes, kSignature)) {
    return bytes.size() < kSignature.size() ? incomplete() : readBinary(bytes);
  }
  return malformed();
}

}  // namespace server
