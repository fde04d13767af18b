// What the service counts for its operator, and the text a Prometheus
// server scrapes (text exposition format 0.0.4). The transport counts each
// request as it ends, the connections as they open and close, and the work
// the pool or the hashing bound turns away; gauges that others hold (the
// queue of waiting work, the store's accounts and files) are read at the
// scrape. Safe from any thread; counting takes one short lock.
//
// Requests are labelled by the method and path pattern of their row in the
// routing table and by status, never by the path sent: a key never becomes
// a label, and the number of series stays small. A request that matches no
// route is counted under "other".
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "server/http/route.hpp"

namespace server {

// The upper bounds, in seconds, of the request latency histogram's buckets.
inline constexpr std::array<double, 13> kLatencyBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                          0.25,  0.5,    1,     2.5,  5,     10};

// The gauges read at scrape time; a count the store could not give is left
// out of the text.
struct ScrapedGauges {
  std::size_t queuedWork = 0;
  std::optional<std::int64_t> accounts;
  std::optional<std::int64_t> files;
};

class Metrics {
 public:
  // A request that got its whole answer; `route` is null when none matched.
  void countRequest(const Route* route, int status, std::chrono::steady_clock::duration took);
  void connectionOpened() { openConnections_.fetch_add(1, std::memory_order_relaxed); }
  void connectionClosed() { openConnections_.fetch_sub(1, std::memory_order_relaxed); }
  // The pool's queue was full: the request was answered 503 at once.
  void workRefused() { workRefusals_.fetch_add(1, std::memory_order_relaxed); }
  // A handler answered 503: the bound on password hashing turned it away.
  void hashingRefused() { hashingRefusals_.fetch_add(1, std::memory_order_relaxed); }
  // A trusted balancer's connection came without a readable PROXY header
  // in time, and was closed.
  void proxyHeaderRefused() { proxyHeaderRefusals_.fetch_add(1, std::memory_order_relaxed); }

  // The whole text of a scrape, ending in a line feed.
  std::string exposition(const ScrapedGauges& gauges) const;

 private:
  // Method, route pattern, status.
  using Series = std::tuple<std::string, std::string, int>;

  mutable std::mutex mutex_;
  std::map<Series, std::uint64_t> requests_;
  std::array<std::uint64_t, kLatencyBuckets.size()> buckets_{};  // each bucket alone, not cumulative
  std::uint64_t latencyCount_ = 0;
  std::chrono::nanoseconds latencySum_{0};
  std::uint64_t throttleRefusals_ = 0;
  std::uint64_t storeErrors_ = 0;

  std::atomic<std::int64_t> openConnections_{0};
  std::atomic<std::uint64_t> workRefusals_{0};
  std::atomic<std::uint64_t> hashingRefusals_{0};
  std::atomic<std::uint64_t> proxyHeaderRefusals_{0};
};

// A label value as the exposition format writes it: backslash, double quote
// and line feed escaped with a backslash.
std::string escapeLabelValue(std::string_view value);

// The content type of the exposition format's text.
inline constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace server
