// The PROXY protocol header as the service reads it from a trusted balancer,
// on any bytes: the reader takes no more bytes than it is given nor more than
// the longest header, an address it gives is IPv4 or IPv6, it asks for more
// only while a header could still fit, and reading a beginning of the bytes
// agrees with reading them all, as the transport reads them a piece at a
// time.
//
// The first input byte chooses where the beginning ends.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/proxy_header.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using server::ProxyHeader;
using State = ProxyHeader::State;

bool same(const ProxyHeader& a, const ProxyHeader& b) {
  if (a.state != b.state || a.length != b.length || a.client.has_value() != b.client.has_value()) return false;
  return !a.client || (a.client->size == b.client->size && a.client->bytes == b.client->bytes);
}

void checkAlone(const ProxyHeader& header, std::string_view bytes) {
  if (header.state == State::complete) {
    FUZZ_CHECK(header.length > 0 && header.length <= bytes.size(), bytes);
    FUZZ_CHECK(header.length <= server::kMaxProxyHeaderBytes, bytes);
  } else {
    FUZZ_CHECK(header.length == 0 && !header.client, bytes);
  }
  if (header.state == State::incomplete) FUZZ_CHECK(bytes.size() < server::kMaxProxyHeaderBytes, bytes);
  if (header.client) FUZZ_CHECK(header.client->size == 4 || header.client->size == 16, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = data[0] % (bytes.size() + 1);
  std::string_view beginning = bytes.substr(0, cut);

  ProxyHeader whole = server::readProxyHeader(bytes);
  ProxyHeader first = server::readProxyHeader(beginning);
  checkAlone(whole, bytes);
  checkAlone(first, beginning);
  if (first.state != State::incomplete) FUZZ_CHECK(same(first, whole), bytes);
  if (whole.state == State::incomplete) FUZZ_CHECK(first.state == State::incomplete, bytes);
  if (whole.state == State::complete && cut >= whole.length) FUZZ_CHECK(same(first, whole), bytes);
  return 0;
}
