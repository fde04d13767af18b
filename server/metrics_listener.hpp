// The metrics endpoint: plain HTTP on an address of its own, apart from the
// HTTPS service, answering GET /metrics with the text that `scrape` makes.
// It carries no secrets but tells a lot about the service; keep it on
// loopback or a private network, never public.
//
// One thread of its own, so that a scrape that reads the store never waits
// for, nor delays, the service's loops. Bounded like the service: a few
// connections at once (more are closed at once), one request each, a head
// of at most 8 KiB within the head deadline, the answer within the write
// deadline.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/error.hpp"
#include "server/settings.hpp"

namespace server {

inline constexpr std::size_t kMetricsConnections = 8;

class MetricsListener {
 public:
  // Binds settings.metricsHost:settings.metricsPort and starts serving.
  static Result<std::unique_ptr<MetricsListener>> open(const Settings& settings,
                                                       std::function<std::string()> scrape);
  // Stops and waits for the thread.
  ~MetricsListener();

  int port() const;
  // Stops serving; safe from any thread.
  void stop();

  struct State;

 private:
  explicit MetricsListener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace server
