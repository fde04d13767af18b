// The PROXY protocol header as a balancer sends it, and the address ranges
// that say which balancers are believed.
#include <gtest/gtest.h>

#include "server/http/address_ranges.hpp"
#include "server/http/proxy_header.hpp"

namespace {

using server::ProxyHeader;
using State = ProxyHeader::State;

// The binary form's fixed part: signature, version 2 with `command`, the
// family and transport, and the length of what follows.
std::string binaryHead(int command, int familyAndTransport, std::size_t length) {
  // The length 12 is needed because the signature contains a NUL, at which a plain literal would
  // end.
  std::string head("\r\n\r\n\0\r\nQUIT\n", 12);
  // The upper four bits are the version and the lower four the command: command 1 gives 0x21.
  head += static_cast<char>(0x20 | command);
  head += static_cast<char>(familyAndTransport);
  // High byte first, as the protocol wants it: 1025 becomes 0x04, 0x01.
  head += static_cast<char>(length >> 8);
  head += static_cast<char>(length & 0xff);
  return head;
}

// Two addresses of 4 bytes, then two ports of 2: the 12 bytes that the IPv4 cases announce.
const std::string kIpv4Addresses("\xcb\x00\x71\x07\x0a\x00\x00\x0b\xc8\x22\x20\xfb", 12);  // 203.0.113.7 -> 10.0.0.11
// Two addresses of 16 bytes and two ports make 36 bytes. The zeros come from counted strings, as a
// literal would be cut at the first of them.
const std::string kIpv6Addresses = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01" +
                                   std::string(15, '\0') + "\x02" + "\xc8\x22\x20\xfb";  // 2001:db8::1 -> ::2

// Each case gives the bytes read so far and expects a state, the header's length and the client.
// Incomplete means more bytes could still make a header; malformed means none could.
TEST(ProxyHeaderTest, ReadsBothVersionsAndLeavesWhatFollows) {
  struct Case {
    std::string name;
    std::string bytes;
    State state;
    // The bytes the header itself takes, so that the caller knows where TLS begins; 0 unless the
    // header is complete.
    std::size_t length;
    std::string client;  // "" for none
  };
  const std::string line4 = "PROXY TCP4 203.0.113.7 10.0.0.11 51234 8443\r\n";
  const std::string line6 = "PROXY TCP6 2001:db8::1 2001:db8::2 51234 8443\r\n";
  // 11 bytes up to the first address, two addresses of 39, two ports of 5, three blanks less the
  // one already counted and CRLF come to 104.
  const std::string longest = "PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                              "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n";
  // Stands for the start of a TLS handshake: after a header it must not be counted in the length,
  // and without one it is malformed at once.
  const std::string tls = "\x16\x03\x01\x02\x00";
  // A text line may take 107 bytes with its CRLF, so 107 bytes without an end are already
  // malformed. Binary lengths are 16 plus the announced length: 16 + 12 = 28 for IPv4, and 16 + 20
  // = 36 with 8 bytes of extensions, which are skipped. LOCAL with addresses also takes 28 bytes
  // but names no client. An announced 1025 is malformed from the fixed part alone, without waiting
  // for the rest.
  const Case cases[] = {
      {"v1 TCP4, TLS after it", line4 + tls, State::complete, line4.size(), "203.0.113.7"},
      {"v1 TCP6", line6, State::complete, line6.size(), "2001:db8::1"},
      {"v1 of the longest", longest, State::complete, 104, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
      {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", State::complete, 15, ""},
      {"v1 UNKNOWN with addresses", "PROXY UNKNOWN ::1 ::1 1 2\r\n", State::complete, 27, ""},
      {"v1 half a line", line4.substr(0, 20), State::incomplete, 0, ""},
      {"v1 without its line feed", line4.substr(0, line4.size() - 1), State::incomplete, 0, ""},
      {"v1 a beginning of the prefix", "PROX", State::incomplete, 0, ""},
      {"v1 past 107 bytes", "PROXY UNKNOWN " + std::string(93, 'x') + "\r\n", State::malformed, 0, ""},
      {"v1 107 bytes without an end", "PROXY TCP4 " + std::string(96, '1'), State::malformed, 0, ""},
      {"v1 line feed alone", "PROXY TCP4 203.0.113.7 10.0.0.11 51234 8443\n", State::malformed, 0, ""},
      {"v1 TCP4 with IPv6", "PROXY TCP4 2001:db8::1 10.0.0.11 1 2\r\n", State::malformed, 0, ""},
      {"v1 TCP6 with IPv4", "PROXY TCP6 203.0.113.7 2001:db8::2 1 2\r\n", State::malformed, 0, ""},
      {"v1 a bad address", "PROXY TCP4 203.0.113.700 10.0.0.11 1 2\r\n", State::malformed, 0, ""},
      {"v1 a NUL after an address", std::string("PROXY TCP4 203.0.113.7\0 10.0.0.11 1 2\r\n", 39), State::malformed,
       0, ""},
      {"v1 a port too high", "PROXY TCP4 203.0.113.7 10.0.0.11 65536 2\r\n", State::malformed, 0, ""},
      {"v1 a field missing", "PROXY TCP4 203.0.113.7 10.0.0.11 51234\r\n", State::malformed, 0, ""},
      {"v1 two spaces", "PROXY TCP4  203.0.113.7 10.0.0.11 1 2\r\n", State::malformed, 0, ""},
      {"v1 another protocol", "PROXY UDP4 203.0.113.7 10.0.0.11 1 2\r\n", State::malformed, 0, ""},
      {"v1 in lower case", "proxy TCP4 203.0.113.7 10.0.0.11 1 2\r\n", State::malformed, 0, ""},
      {"v2 IPv4, TLS after it", binaryHead(1, 0x11, 12) + kIpv4Addresses + tls, State::complete, 28,
       "203.0.113.7"},
      {"v2 IPv6", binaryHead(1, 0x21, 36) + kIpv6Addresses, State::complete, 52, "2001:db8::1"},
      {"v2 IPv4 with extensions", binaryHead(1, 0x11, 20) + kIpv4Addresses + std::string(8, '\x04'),
       State::complete, 36, "203.0.113.7"},
      {"v2 LOCAL", binaryHead(0, 0x00, 0), State::complete, 16, ""},
      {"v2 LOCAL with addresses", binaryHead(0, 0x11, 12) + kIpv4Addresses, State::complete, 28, ""},
      {"v2 UNSPEC", binaryHead(1, 0x00, 0), State::complete, 16, ""},
      {"v2 a Unix socket", binaryHead(1, 0x31, 216) + std::string(216, '\0'), State::complete, 232, ""},
      {"v2 half the signature", binaryHead(1, 0x11, 12).substr(0, 6), State::incomplete, 0, ""},
      {"v2 the fixed part only", binaryHead(1, 0x11, 12), State::incomplete, 0, ""},
      {"v2 addresses cut short", binaryHead(1, 0x11, 12) + kIpv4Addresses.substr(0, 5), State::incomplete, 0,
       ""},
      {"v2 version 1", std::string("\r\n\r\n\0\r\nQUIT\n\x11\x11\x00\x0c", 16) + kIpv4Addresses,
       State::malformed, 0, ""},
      {"v2 an unknown command", binaryHead(2, 0x11, 12) + kIpv4Addresses, State::malformed, 0, ""},
      {"v2 too short for IPv4", binaryHead(1, 0x11, 8) + kIpv4Addresses.substr(0, 8), State::malformed, 0, ""},
      {"v2 too short for IPv6", binaryHead(1, 0x21, 12) + kIpv4Addresses, State::malformed, 0, ""},
      {"v2 longer than read", binaryHead(1, 0x11, 1025), State::malformed, 0, ""},
      {"v2 a wrong signature", std::string("\r\n\r\n\0\r\nQUIT\r", 12), State::malformed, 0, ""},
      {"TLS straight away", tls, State::malformed, 0, ""},
      {"HTTP straight away", "GET / HTTP/1.1\r\n", State::malformed, 0, ""},
      {"nothing yet", "", State::incomplete, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyHeader header = server::readProxyHeader(c.bytes);
    EXPECT_EQ(header.state, c.state);
    EXPECT_EQ(header.length, c.length);
    // A header without a client address compares as "", which is how the cases write it.
    EXPECT_EQ(header.client ? server::addressText(*header.client) : "", c.client);
  }
}

// Parses a list that the test expects to be good. ASSERT macros cannot be used in a function that
// returns a value, so a failure is recorded and an empty list returned, which contains no address.
std::vector<server::AddressRange> ranges(const std::string& list) {
  auto parsed = server::parseAddressRanges(list, "--proxy-protocol-from");
  EXPECT_TRUE(parsed.ok()) << parsed.error().text;
  return parsed.ok() ? parsed.value() : std::vector<server::AddressRange>();
}

// Checks range edges, the two address families and lists of several items.
TEST(AddressRangesTest, HoldTheirAddressesAndNoOthers) {
  struct Case {
    std::string list;
    std::string address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.0.0.0/8", "::ffff:10.1.2.3", true},
      {"10.0.0.0/8", "::a01:203", false},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"0.0.0.0/0", "198.51.100.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8, 2001:db8::/32,192.0.2.1", "192.0.2.1", true},
      {"10.0.0.0/8, 2001:db8::/32,192.0.2.1", "2001:db8::5", true},
      {"", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.address);
    auto address = server::parseIpAddress(c.address);
    // Guards the dereference below: a mistyped address in a case ends the test here.
    ASSERT_TRUE(address);
    EXPECT_EQ(server::inRanges(ranges(c.list), *address), c.inside);
  }
}

// The whole message is compared, as it is what tells an operator which item to correct.
TEST(AddressRangesTest, AnythingElseIsRefusedWithTheItemNamed) {
  // The shared beginning; each case adds the refused item in quotes.
  const std::string wanted = "--proxy-protocol-from wants CIDRs such as 10.0.0.0/8 or 2001:db8::/32, "
                             "separated by commas, not ";
  struct Case {
    std::string list;
    std::string error;
  };
  const Case cases[] = {
      {"10.0.0.0/33", wanted + "\"10.0.0.0/33\""},
      {"2001:db8::/129", wanted + "\"2001:db8::/129\""},
      {"10.0.0/8", wanted + "\"10.0.0/8\""},
      {"10.0.0.0/", wanted + "\"10.0.0.0/\""},
      {"10.0.0.0/-1", wanted + "\"10.0.0.0/-1\""},
      {"balancer.internal", wanted + "\"balancer.internal\""},
      {"10.0.0.0/8,,10.1.0.0/16", wanted + "\"\""},
      {"10.0.0.0/8;10.1.0.0/16", wanted + "\"10.0.0.0/8;10.1.0.0/16\""},
      {"10.0.0.1/8", "--proxy-protocol-from: \"10.0.0.1/8\" has address bits set past its prefix length; "
                     "write the range's first address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    auto parsed = server::parseAddressRanges(c.list, "--proxy-protocol-from");
    // error() is read next, so a list that was accepted must end the test here.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().text, c.error);
  }
}

}  // namespace
