// What the transport takes of the service's settings: where it listens, a
// deadline for each phase of a connection, and its caps. The top of server/
// fills in every member from the settings, which document each and hold
// the defaults.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "server/http/address_ranges.hpp"

namespace server {

struct TransportSettings {
  std::string host;
  int port{};  // 0: any free port
  // Where uploads are spooled while their body comes in.
  std::string spoolFolder;
  std::size_t maxUpload{};  // the largest file, as refusals name it
  // The largest upload body read: maxUpload and what encrypting a file of
  // that size adds.
  std::size_t maxUploadBody{};
  // The access log: "-" standard output, "off", or a file it is appended to.
  std::string accessLog;
  std::chrono::milliseconds handshakeTimeout{};
  std::chrono::milliseconds headTimeout{};
  std::chrono::milliseconds bodyTimeout{};
  std::chrono::milliseconds writeTimeout{};
  std::chrono::milliseconds idleTimeout{};
  std::chrono::milliseconds stopTimeout{};
  // A body, and an answer, must keep up at least this many bytes a second
  // on average once the grace has passed: its whole deadline is the grace
  // and its length over the rate.
  std::uint64_t minRate{};
  std::chrono::milliseconds rateGrace{};
  // Requests without an access token that are still sending their body.
  std::size_t maxUnauthenticatedBodies{};
  std::size_t maxRequestsPerConnection{};
  std::size_t maxConnections{};
  std::size_t maxConnectionsPerAddress{};
  std::size_t workers{};  // 0: two per core
  std::size_t workQueue{};
  // The load balancers whose connections begin with a PROXY protocol header.
  std::vector<AddressRange> proxyProtocolFrom;
};

}  // namespace server
