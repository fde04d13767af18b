// Client addresses behind a TCP load balancer: connections from a trusted
// balancer begin with a PROXY protocol header, whose address the service
// takes as the client's; anyone else's header is not believed. Here the
// balancer is 127.0.0.1, and 127.0.0.2 an untrusted peer.
#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
using namespace std::chrono_literals;

std::vector<server::AddressRange> trusted(const std::string& list) {
  auto ranges = server::parseAddressRanges(list, "--proxy-protocol-from");
  EXPECT_TRUE(ranges.ok());
  return ranges.ok() ? ranges.value() : std::vector<server::AddressRange>();
}

std::string line(const std::string& family, const std::string& client, const std::string& server) {
  return "PROXY " + family + " " + client + " " + server + " 51234 8443\r\n";
}

// Version 2 for TCP from `client` (4 or 16 bytes) to a server address of
// the same family.
std::string binary(const std::string& client) {
  std::string header("\r\n\r\n\0\r\nQUIT\n\x21", 13);
  header += client.size() == 4 ? '\x11' : '\x21';
  std::size_t length = 2 * client.size() + 4;
  header += static_cast<char>(length >> 8);
  header += static_cast<char>(length & 0xff);
  return header + client + std::string(client.size(), '\x01') + "\xc8\x22\x20\xfb";
}

const std::string kLocal("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16);

class ProxyProtocolTest : public ::testing::Test {
 protected:
  // A cap of two connections per client and a short handshake deadline by
  // default, so that the caps and the deadline are quick to reach.
  explicit ProxyProtocolTest(std::size_t capPerAddress = 2,
                             std::chrono::milliseconds handshakeTimeout = 400ms)
      : service{settings(data.path(), capPerAddress, handshakeTimeout)} {}

  static server::Settings settings(const std::string& dataDir, std::size_t capPerAddress,
                                   std::chrono::milliseconds handshakeTimeout) {
    server::Settings s = testSettings(dataDir);
    s.proxyProtocolFrom = trusted("127.0.0.1/32, ::1");
    s.handshakeTimeout = handshakeTimeout;
    s.maxConnectionsPerAddress = capPerAddress;
    s.metricsHost = "127.0.0.1";
    return s;
  }

  // One request over a connection that begins with `header`.
  Answer request(const std::string& header, const std::string& method, const std::string& target,
                 const Headers& headers = {}, const std::string& body = {},
                 const std::string& from = "127.0.0.1") {
    TlsConnection connection = TlsConnection::afterPlainBytes(api.port(), api.certificate(), header, from);
    if (!connection.ok()) return Answer();
    connection.send(requestBytes(method, target, headers, body));
    return connection.readAnswer();
  }
  Answer login(const std::string& header, const std::string& password) {
    return request(header, "POST", "/tokens", {{"Content-Type", "application/json"}},
                   credentials("al@example.org", password));
  }

  TempDir data;
  InProcessService service;
  Caller api = service.caller();
};

// Eleven logins one after another from one client: with the default cap the
// service could still be counting the previous connection, which has closed,
// when the next arrives, and a busy machine can outlast a short handshake
// deadline; neither is what this test is about.
class ProxiedThrottleTest : public ProxyProtocolTest {
 protected:
  ProxiedThrottleTest() : ProxyProtocolTest(64, 10'000ms) {}
};

TEST_F(ProxiedThrottleTest, EachProxiedAddressHasItsOwnThrottle) {
  const std::string a = line("TCP4", "203.0.113.7", "10.0.0.11");
  ASSERT_EQ(request(a, "POST", "/accounts", {{"Content-Type", "application/json"}},
                    credentials("al@example.org", "password1"))
                .status,
            200);
  // Ten wrong passwords for the pair, the last of them refused already.
  for (int i = 0; i < 10; ++i) EXPECT_NE(login(a, "wrong-password").status, 200);
  EXPECT_EQ(login(a, "password1").status, 429);
  struct Case {
    std::string name;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"v1 from the same address", line("TCP4", "203.0.113.7", "10.0.0.12"), 429},
      {"v2 from the same address", binary(std::string("\xcb\x00\x71\x07", 4)), 429},
      {"v1 from another address", line("TCP4", "203.0.113.8", "10.0.0.11"), 200},
      {"v2 from another address", binary(std::string("\xcb\x00\x71\x08", 4)), 200},
      {"v1 from IPv6", line("TCP6", "2001:db8::7", "2001:db8::1"), 200},
      {"v2 from IPv6", binary(std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x07"), 200},
      {"v1 UNKNOWN: the balancer itself", "PROXY UNKNOWN\r\n", 200},
      {"v2 LOCAL: the balancer itself", kLocal, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login(c.header, "password1").status, c.status);
  }
}

TEST_F(ProxyProtocolTest, TheCapPerAddressCountsTheProxiedClients) {
  const std::string a = line("TCP4", "203.0.113.7", "10.0.0.11");
  TlsConnection first = TlsConnection::afterPlainBytes(api.port(), api.certificate(), a);
  TlsConnection second = TlsConnection::afterPlainBytes(api.port(), api.certificate(), a);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  TlsConnection third = TlsConnection::afterPlainBytes(api.port(), api.certificate(), a);
  EXPECT_FALSE(third.ok());
  EXPECT_EQ(request(line("TCP4", "203.0.113.8", "10.0.0.11"), "GET", "/healthz").status, 200);
}

TEST_F(ProxyProtocolTest, TheCapPerAddressCountsAnIpv6NetworkAsOneClient) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;  // the third is refused
  };
  const Case cases[] = {
      {"three addresses of one /64",
       {line("TCP6", "2001:db8:1:2::1", "2001:db8::11"), line("TCP6", "2001:db8:1:2:ffff::9", "2001:db8::11"),
        line("TCP6", "2001:db8:1:2::3", "2001:db8::11")}},
      {"an IPv4 address, also written IPv4-mapped",
       {line("TCP4", "203.0.113.9", "10.0.0.11"), line("TCP6", "::ffff:203.0.113.9", "2001:db8::11"),
        line("TCP4", "203.0.113.9", "10.0.0.11")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TlsConnection> held;
    for (std::size_t i = 0; i < 2; ++i) {
      held.push_back(TlsConnection::afterPlainBytes(api.port(), api.certificate(), c.headers[i]));
      ASSERT_TRUE(held.back().ok());
    }
    EXPECT_FALSE(TlsConnection::afterPlainBytes(api.port(), api.certificate(), c.headers[2]).ok());
    // Another /64 is another client.
    EXPECT_EQ(request(line("TCP6", "2001:db8:1:3::1", "2001:db8::11"), "GET", "/healthz").status, 200);
  }
}

TEST_F(ProxyProtocolTest, ATrustedPeerWithoutAGoodHeaderIsClosed) {
  struct Case {
    std::string name;
    std::string bytes;  // then the TLS handshake, if the service lets it
  };
  const Case cases[] = {
      {"TLS straight away", ""},
      {"a bad address", "PROXY TCP4 203.0.113.700 10.0.0.11 1 2\r\n"},
      {"an address followed by a NUL", std::string("PROXY TCP4 203.0.113.7\0 10.0.0.11 1 2\r\n", 39)},
      {"a line past 107 bytes", "PROXY UNKNOWN " + std::string(100, 'x') + "\r\n"},
      {"version 2 with too short addresses", binary(std::string(4, '\x01')).replace(15, 1, "\x04")},
      {"HTTP in the clear", "GET /health HTTP/1.1\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnection connection = TlsConnection::afterPlainBytes(api.port(), api.certificate(), c.bytes);
    EXPECT_TRUE(connection.connected());
    EXPECT_FALSE(connection.ok());
  }
  // A header cut short, and one never sent: closed at the handshake's time.
  for (const std::string& bytes : {std::string("PROXY TCP4 203.0.113.7 "), std::string()}) {
    TlsConnection silent = TlsConnection::plainTcp(api.port());
    ASSERT_TRUE(silent.send(bytes));
    EXPECT_TRUE(silent.closedWithin(10s));
  }
  EXPECT_EQ(request(line("TCP4", "203.0.113.7", "10.0.0.11"), "GET", "/healthz").status, 200);
}

TEST_F(ProxyProtocolTest, AnUntrustedPeersHeaderIsNotBelieved) {
  TlsConnection withHeader = TlsConnection::afterPlainBytes(
      api.port(), api.certificate(), line("TCP4", "203.0.113.7", "10.0.0.11"), "127.0.0.2");
  EXPECT_TRUE(withHeader.connected());
  EXPECT_FALSE(withHeader.ok());
  EXPECT_EQ(api.from("127.0.0.2").request("GET", "/healthz").status, 200);
}

TEST_F(ProxyProtocolTest, RefusedHeadersAreCounted) {
  EXPECT_FALSE(TlsConnection::afterPlainBytes(api.port(), api.certificate(), "").ok());
  EXPECT_FALSE(TlsConnection::afterPlainBytes(api.port(), api.certificate(), "PROXY TCP5\r\n").ok());
  // Untrusted: a failed handshake like any other, not a refused header.
  EXPECT_FALSE(
      TlsConnection::afterPlainBytes(api.port(), api.certificate(), "PROXY TCP5\r\n", "127.0.0.2").ok());
  // Counted as the connection closes, which may be a moment after the client saw it.
  const std::string counted = "\nvorly_proxy_header_refusals_total 2\n";
  std::string text;
  for (int attempt = 0; attempt < 200 && text.find(counted) == std::string::npos; ++attempt) {
    TlsConnection connection = TlsConnection::plainTcp(service.metricsPort());
    connection.send(requestBytes("GET", "/metrics"));
    text = connection.readAnswer().body;
    if (text.find(counted) == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(text.find(counted), std::string::npos) << text;
}

// The built service as an operator runs it behind a balancer: the access log
// shows the proxied addresses, and the balancer's own for its health checks.
TEST(ProxyProtocolProcessTest, TheAccessLogShowsTheProxiedAddress) {
  TempDir data;
  ServerProcess server(
      {"--listen", "127.0.0.1:0", "--data", data.path(), "--proxy-protocol-from", "127.0.0.0/8"});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  std::string certificate = data.path() + "/tls/cert.pem";
  const std::string headers[] = {line("TCP4", "203.0.113.7", "10.0.0.11"),
                                 line("TCP6", "2001:db8::7", "2001:db8::1"),
                                 binary(std::string("\xc6\x33\x64\x09", 4)), "PROXY UNKNOWN\r\n"};
  for (const std::string& header : headers) {
    TlsConnection connection = TlsConnection::afterPlainBytes(port, certificate, header, "127.0.0.3");
    ASSERT_TRUE(connection.ok());
    connection.send(requestBytes("GET", "/files"));
    EXPECT_EQ(connection.readAnswer().status, 401);
  }
  server.signal(SIGTERM);
  ASSERT_EQ(server.wait(), 0);
  std::vector<std::string> addresses;
  const std::regex kLine(R"(\S+ (\S+) GET /files 401 .*)");
  std::istringstream out(server.out);
  for (std::string text; std::getline(out, text);) {
    std::smatch parts;
    if (std::regex_match(text, parts, kLine)) addresses.push_back(parts[1]);
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"203.0.113.7", "2001:db8::7", "198.51.100.9", "127.0.0.3"}));
}

}  // namespace
