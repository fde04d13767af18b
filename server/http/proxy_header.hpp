// The PROXY protocol header that a TCP load balancer sends before the bytes
// it passes on, to say whose connection it is: version 1, one text line
//   PROXY TCP4 203.0.113.7 10.0.0.11 51234 8443\r\n
// of at most 107 bytes ("TCP6" with IPv6 addresses, or "UNKNOWN" and
// anything up to the line's end); or version 2, a 12-byte signature, a byte
// of version and command, a byte of family and transport, a two-byte length
// and the addresses (and optional extensions) in binary.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "server/http/address_ranges.hpp"

namespace server {

// The longest header read: a version 1 line, or a version 2 header with up
// to this many bytes after its fixed 16 (addresses and extensions).
inline constexpr std::size_t kMaxProxyLineBytes = 107;
inline constexpr std::size_t kMaxProxyBinaryLength = 1024;
inline constexpr std::size_t kMaxProxyHeaderBytes = 16 + kMaxProxyBinaryLength;

struct ProxyHeader {
  enum class State { incomplete, complete, malformed };
  State state = State::incomplete;
  std::size_t length = 0;  // the header's bytes, once complete
  // The client's address; none for UNKNOWN, for version 2's LOCAL (the
  // balancer's own health checks) and for families other than IPv4 and
  // IPv6, where the connection's own address stands.
  std::optional<IpAddress> client;
};

// Reads the header at the start of `bytes`: incomplete while they are a
// beginning of one, malformed as soon as they cannot be. Bytes after the
// header are the connection's own and are left alone.
ProxyHeader readProxyHeader(std::string_view bytes);

}  // namespace server
