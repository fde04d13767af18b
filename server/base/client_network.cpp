/*
 * Turns an address into the text under which a client is counted, by parsing it as IPv6 and
 * rewriting the bytes.
 */
#include "server/base/client_network.hpp"

#include <arpa/inet.h>
#include <cstring>

namespace server {

std::string clientNetwork(std::string_view address) {
  in6_addr bytes{};
  // Plain IPv4 text fails to parse as IPv6 and so leaves here unchanged.
  if (::inet_pton(AF_INET6, std::string(address).c_str(), &bytes) != 1) return std::string(address);
  static const unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = {};
  if (std::memcmp(bytes.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
    ::inet_ntop(AF_INET, bytes.s6_addr + 12, text, sizeof text);
    return text;
  }
  // Clears the lower 64 bits, so all hosts of one network give the same text.
  std::memset(bytes.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &bytes, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace server
