/*
 * Turns the text of addresses and CIDRs into bytes, and tests whether an address lies in one of a
 * list of ranges. parseAddressRanges cuts its list at the commas and hands each trimmed item to
 * parseRange, which reads the address with parseIpAddress; the first bad item ends the whole parse
 * with its error. inRanges first brings an IPv4 address written as IPv6 down to 4 bytes, then
 * wants the same size and the same leading bits. Nothing is kept between calls.
 */
#include "server/http/address_ranges.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "platform/text.hpp"

namespace server {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IpAddress unmapped(const IpAddress& address) {
  if (address.size != 16 || std::memcmp(address.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) {
    return address;
  }
  IpAddress v4;
  v4.size = 4;
  std::memcpy(v4.bytes.data(), address.bytes.data() + 12, 4);
  return v4;
}

// Whether the first `bits` bits of the two addresses' bytes agree.
bool samePrefix(const IpAddress& a, const IpAddress& b, std::size_t bits) {
  std::size_t whole = bits / 8;
  if (std::memcmp(a.bytes.data(), b.bytes.data(), whole) != 0) return false;
  std::size_t rest = bits % 8;
  // Needed for more than speed: with all 128 bits, `whole` is 16, and bytes[16] would lie past the
  // array.
  if (rest == 0) return true;
  // For 12 bits, `whole` is 1 and `rest` is 4: 0xff << 4 is 0xff0, the cast keeps 0xf0, and the
  // top four bits of bytes[1] are compared.
  auto mask = static_cast<std::uint8_t>(0xff << (8 - rest));
  return (a.bytes[whole] & mask) == (b.bytes[whole] & mask);
}

Result<AddressRange> parseRange(std::string_view item, std::string_view option) {
  const std::string wanted = std::string(option) + " wants CIDRs such as 10.0.0.0/8 or 2001:db8::/32, " +
                             "separated by commas, not \"" + std::string(item) + "\"";
  auto slash = item.find('/');
  auto address = parseIpAddress(item.substr(0, slash));
  if (!address) return Error{wanted};
  AddressRange range{*address, address->size * 8};
  if (slash != std::string_view::npos) {
    std::string_view digits = item.substr(slash + 1);
    std::size_t length = 0;
    auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), length);
    // from_chars stops without failure at the first character that is no digit, so `end` is
    // checked too: "8x" would otherwise pass as 8.
    if (digits.empty() || failure != std::errc() || end != digits.data() + digits.size() ||
        length > address->size * 8) {
      return Error{wanted};
    }
    range.prefixLength = length;
  }
  // A host bit set past the prefix is most likely a mistyped range: say so
  // rather than guess which was meant.
  for (std::size_t bit = range.prefixLength; bit < address->size * 8; ++bit) {
    if (address->bytes[bit / 8] & (0x80 >> (bit % 8))) {
      return Error{std::string(option) + ": \"" + std::string(item) +
                   "\" has address bits set past its prefix length; write the range's first address"};
    }
  }
  return range;
}

}  // namespace

std::optional<IpAddress> parseIpAddress(std::string_view text) {
  // inet_pton would read only up to a NUL and take the rest for nothing.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // inet_pton wants a terminated string, which a view need not be.
  std::string copy(text);
  IpAddress address;
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 4;
    return address;
  }
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.size = 16;
    return address;
  }
  return std::nullopt;
}

std::string addressText(const IpAddress& address) {
  char text[INET6_ADDRSTRLEN] = {};
  int family = address.size == 4 ? AF_INET : AF_INET6;
  if (!::inet_ntop(family, address.bytes.data(), text, sizeof text)) return "";
  return text;
}

Result<std::vector<AddressRange>> parseAddressRanges(std::string_view list, std::string_view option) {
  std::vector<AddressRange> ranges;
  // Only a wholly blank list is empty. A doubled or trailing comma leaves an empty item, which
  // parseRange refuses.
  if (trimSpace(list).empty()) return ranges;
  for (;;) {
    auto comma = list.find(',');
    auto parsed = parseRange(trimSpace(list.substr(0, comma)), option);
    if (!parsed.ok()) return parsed.error();
    ranges.push_back(parsed.value());
    if (comma == std::string_view::npos) return ranges;
    list.remove_prefix(comma + 1);
  }
}

bool inRanges(const std::vector<AddressRange>& ranges, const IpAddress& address) {
  IpAddress plain = unmapped(address);
  for (const AddressRange& range : ranges) {
    if (range.network.size == plain.size && samePrefix(range.network, plain, range.prefixLength)) return true;
  }
  return false;
}

std::string hostAndPort(const std::string& host, int port) {
  // The host must come without brackets: "::1" and 443 give "[::1]:443".
  bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace server
