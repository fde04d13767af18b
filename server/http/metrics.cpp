/*
 * Keeps running totals of answered requests and writes them out as text in the Prometheus
 * exposition format. Each answer passes through countRequest, which updates the per-route counts,
 * the latency histogram and two status counters under one mutex. exposition takes the same mutex,
 * so the figures it guards agree with each other within a scrape. The connection and refusal
 * counts that are atomics are read without ordering and may be slightly apart from the rest.
 */
#include "server/http/metrics.hpp"

#include <charconv>

namespace server {
namespace {

// The shortest text that reads back as the same number: "0.005", "12".
std::string numberText(double value) {
  // The shortest form of a double takes at most 24 characters, so 32 leave room.
  char text[32];
  auto [end, failure] = std::to_chars(text, text + sizeof text, value);
  if (failure != std::errc()) return "NaN";
  // to_chars writes no terminating zero, so the length must come from end.
  return std::string(text, end);
}

// The help text goes out unescaped, so it must hold no line break or backslash.
void describe(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

void sample(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(" ").append(value).append("\n");
}

}  // namespace

// A bare quote would end the label early and a raw line break would split the sample, so a"b
// becomes a\"b and a line break becomes a backslash and an n.
std::string escapeLabelValue(std::string_view value) {
  std::string escaped;
  for (char c : value) {
    if (c == '\\' || c == '"') {
      escaped += '\\';
      escaped += c;
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

// Requests with no route share the label "other", so arbitrary request paths cannot add series
// without bound.
void Metrics::countRequest(const Route* route, int status, std::chrono::steady_clock::duration took) {
  std::string_view method = route ? route->method : "other";
  std::string_view path = route ? route->path : "other";
  double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time; an equal time stays in that bucket, as "le" demands.
  // Were the bounds 0.005 and 0.01, 0.005 s would give index 0, 0.007 s index 1 and 0.02 s index
  // 2, past the last bound.
  std::size_t bucket = 0;
  while (bucket < kLatencyBuckets.size() && seconds > kLatencyBuckets[bucket]) ++bucket;

  Series series(method, path, status);
  std::lock_guard<std::mutex> lock(mutex_);
  // The first request of a series creates its entry at zero before the increment.
  ++requests_[series];
  if (bucket < buckets_.size()) ++buckets_[bucket];
  ++latencyCount_;
  latencySum_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  if (status == 429) ++throttleRefusals_;
  // 503 is not counted here: it has two causes, a full queue and too many hashes, which the status
  // cannot tell apart.
  if (status == 500) ++storeErrors_;
}

std::string Metrics::exposition(const ScrapedGauges& gauges) const {
  std::string out;
  std::lock_guard<std::mutex> lock(mutex_);

  describe(out, "vorly_http_requests_total", "counter",
           "Requests answered, by the method and path pattern of their route and by status.");
  for (const auto& [series, count] : requests_) {
    const auto& [method, path, status] = series;
    out.append("vorly_http_requests_total{method=\"").append(escapeLabelValue(method));
    out.append("\",route=\"").append(escapeLabelValue(path));
    out.append("\",status=\"").append(std::to_string(status)).append("\"} ");
    out.append(std::to_string(count)).append("\n");
  }

  describe(out, "vorly_http_request_duration_seconds", "histogram",
           "Time from a request's first byte to the end of its answer.");
  // Each stored bucket counts only its own range, while the format wants running totals: stored
  // counts 3, 2, 1 are written as 3, 5, 6.
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < kLatencyBuckets.size(); ++i) {
    cumulative += buckets_[i];
    out.append("vorly_http_request_duration_seconds_bucket{le=\"").append(numberText(kLatencyBuckets[i]));
    out.append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  // The total serves as +Inf, which brings in requests slower than the last bound and keeps it
  // equal to the _count sample below.
  out.append("vorly_http_request_duration_seconds_bucket{le=\"+Inf\"} ").append(std::to_string(latencyCount_));
  out.append("\n");
  sample(out, "vorly_http_request_duration_seconds_sum",
         numberText(std::chrono::duration<double>(latencySum_).count()));
  sample(out, "vorly_http_request_duration_seconds_count", std::to_string(latencyCount_));

  describe(out, "vorly_open_connections", "gauge", "Client connections open now.");
  sample(out, "vorly_open_connections", std::to_string(openConnections_.load(std::memory_order_relaxed)));
  describe(out, "vorly_work_queue_length", "gauge", "Requests waiting for a worker thread now.");
  sample(out, "vorly_work_queue_length", std::to_string(gauges.queuedWork));
  describe(out, "vorly_work_refusals_total", "counter",
           "Requests answered 503 because the queue of waiting work was full.");
  sample(out, "vorly_work_refusals_total", std::to_string(workRefusals_.load(std::memory_order_relaxed)));
  describe(out, "vorly_throttle_refusals_total", "counter", "Requests answered 429: too many attempts.");
  sample(out, "vorly_throttle_refusals_total", std::to_string(throttleRefusals_));
  describe(out, "vorly_hashing_refusals_total", "counter",
           "Requests answered 503 because too many password hashes were asked for at once.");
  sample(out, "vorly_hashing_refusals_total", std::to_string(hashingRefusals_.load(std::memory_order_relaxed)));
  describe(out, "vorly_proxy_header_refusals_total", "counter",
           "Connections from a trusted load balancer closed for a missing, malformed or late PROXY header.");
  sample(out, "vorly_proxy_header_refusals_total",
         std::to_string(proxyHeaderRefusals_.load(std::memory_order_relaxed)));
  describe(out, "vorly_store_errors_total", "counter",
           "Requests answered 500 because the store or the system failed.");
  sample(out, "vorly_store_errors_total", std::to_string(storeErrors_));

  // A gauge without a value is left out altogether, so that unknown is not mistaken for zero.
  if (gauges.accounts) {
    describe(out, "vorly_accounts", "gauge", "Accounts in the store.");
    sample(out, "vorly_accounts", std::to_string(*gauges.accounts));
  }
  if (gauges.files) {
    describe(out, "vorly_files", "gauge", "Files in the store, over all accounts.");
    sample(out, "vorly_files", std::to_string(*gauges.files));
  }
  return out;
}

}  // namespace server
