// IP addresses as bytes, and ranges of them written as CIDRs ("10.0.0.0/8",
// "2001:db8::/32"), for the list of load balancers whose word on a client's
// address is believed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace server {

// An address in network byte order: 4 bytes for IPv4, 16 for IPv6.
struct IpAddress {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t size = 0;

  bool operator==(const IpAddress&) const = default;
};

// A dotted IPv4 address or an IPv6 address in any of its written forms;
// nullopt for anything else.
std::optional<IpAddress> parseIpAddress(std::string_view text);

// The address as the service writes it everywhere: dotted for IPv4, the
// shortest form for IPv6.
std::string addressText(const IpAddress& address);

// "HOST:PORT" as a URL writes it: an IPv6 host in brackets.
std::string hostAndPort(const std::string& host, int port);

struct AddressRange {
  IpAddress network;  // no bit set past the prefix
  std::size_t prefixLength = 0;

  bool operator==(const AddressRange&) const = default;
};

// A comma-separated list of CIDRs; an address alone is a range of that one
// address; "" is the empty list. Fails with a sentence naming the item, for
// the option `option`.
Result<std::vector<AddressRange>> parseAddressRanges(std::string_view list, std::string_view option);

// Whether one of the ranges holds the address. An IPv4 address written as
// IPv6 (::ffff:a.b.c.d, as a dual-stack socket gives it) counts as IPv4.
bool inRanges(const std::vector<AddressRange>& ranges, const IpAddress& address);

}  // namespace server
