// Handlers that Routes answers in place: run on the connection's own
// thread, so that they are answered while every worker is held, and what
// their replies leave to do still goes to the pool.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/certificate.hpp"
#include "server/http/http_server.hpp"
#include "server/layer_settings.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
using namespace std::chrono_literals;

// "/quick" is answered in place, with work after its answer when asked for
// it ("?later"); "/held" waits on the pool until open().
class HeldRoutes final : public server::Routes {
 public:
  // The method is not looked at. `/quick` is matched as a beginning so that `/quick?later` finds
  // the same route.
  const server::Route* find(std::string_view, std::string_view target) const override {
    if (target.starts_with("/quick")) return &kQuick;
    if (target == "/held") return &kHeld;
    return nullptr;
  }

  // Routes are told apart by address, which works because find() hands out pointers to the two
  // static objects below.
  server::Reply handle(const server::Route& route, const server::Request& request) const override {
    if (&route == &kHeld) {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted and announced before waiting, so that waitForHeld() returns only when a handler
      // really occupies its thread.
      ++held_;
      changed_.notify_all();
      // The wait gives up the mutex, letting other handlers and open() in. The condition also
      // covers an open() that came first: the handler then does not wait at all.
      changed_.wait(lock, [this] { return open_; });
      return server::success("held");
    }
    handlerThread_ = std::this_thread::get_id();
    server::Reply reply = server::success("quick");
    if (request.target.ends_with("?later")) {
      // Captures `this`, so the routes must outlive any work the server still has to do.
      reply.afterAnswer = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        laterThread_ = std::this_thread::get_id();
        changed_.notify_all();
      };
    }
    return reply;
  }

  std::optional<server::Reply> refuseBeforeBody(const server::Route&, const server::Request&) const override {
    return std::nullopt;
  }
  bool answersInPlace(const server::Route& route) const override { return &route == &kQuick; }

  // False after 30 seconds. The count never goes down, so it means handlers that have begun, not
  // those still waiting.
  bool waitForHeld(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return held_ >= count; });
  }
  // There is no closing again: later `/held` requests return at once.
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // The threads of the last quick handler and of the work after its answer.
  std::thread::id handlerThread() const { return handlerThread_; }
  // Empty if the work has not run within 30 seconds.
  std::optional<std::thread::id> waitForLater() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 30s, [this] { return laterThread_.has_value(); });
    return laterThread_;
  }

 private:
  static constexpr server::Route kQuick{"GET", "/quick", server::BodyKind::text, false, false, true};
  static constexpr server::Route kHeld{"GET", "/held", server::BodyKind::text};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable int held_ = 0;
  bool open_ = false;
  // Atomic because the handler writes it without taking the mutex, while the test reads it from
  // another thread.
  mutable std::atomic<std::thread::id> handlerThread_;
  mutable std::optional<std::thread::id> laterThread_;
};

// A real server over TLS around HeldRoutes, with run() on a thread of its own. `routes` is
// declared before `http` and is therefore destroyed after it.
class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cert = folder.path() + "/cert.pem";
    std::string key = folder.path() + "/key.pem";
    ASSERT_TRUE(server::writeSelfSignedCertificate(cert, key).ok());
    server::TransportSettings settings = server::transportSettingsOf(testSettings(folder.path()));
    // One worker and one place in the queue: two `/held` requests use up the whole pool.
    settings.workers = 1;
    settings.workQueue = 1;
    auto opened = server::HttpServer::open(settings, cert, key, routes);
    ASSERT_TRUE(opened.ok()) << opened.error().text;
    http = std::move(opened.value());
    serving = std::thread([this] { served = http->run(); });
  }
  void TearDown() override {
    // Comes before stop(), since a handler still waiting in `/held` would otherwise keep its
    // worker for good.
    routes.open();
    // GoogleTest runs TearDown even when SetUp failed an assertion; without a server, no thread
    // was started to join.
    if (!http) return;
    http->stop();
    serving.join();
    // Written by the serving thread, so it is read only after the join.
    EXPECT_TRUE(served.ok());
  }

  Answer get(const std::string& target) { return send(http->port(), cert, "GET", target); }

  TempDir folder;
  std::string cert;
  HeldRoutes routes;
  std::unique_ptr<server::HttpServer> http;
  std::thread serving;
  Status served;
};

TEST_F(InPlaceTest, AQuickReadIsAnsweredWhileTheWorkerIsHeldAndTheQueueFull) {
  Answer first, second;
  std::thread held([&] { first = get("/held"); });
  // The first request must hold the worker before the second is sent; only then is the second sure
  // to stay in the queue.
  ASSERT_TRUE(routes.waitForHeld(1));
  std::thread queued([&] { second = get("/held"); });
  // Polls for up to 3000 * 10 ms = 30 seconds.
  for (int i = 0; i < 3000 && http->queuedWork() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(http->queuedWork(), 1u);

  expectAnswer(get("/quick"), 200, "quick");
  // Its work after the answer would need the pool, which has no room.
  Answer refused = get("/quick?later");
  // The request is refused as a whole: the client does not get `quick` with the later work
  // silently dropped.
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");

  routes.open();
  // `first` and `second` are filled by these threads, so they may be read only after both joins.
  held.join();
  queued.join();
  expectAnswer(first, 200, "held");
  expectAnswer(second, 200, "held");
}

TEST_F(InPlaceTest, WorkAfterTheAnswerRunsOnThePoolNotOnTheLoop) {
  routes.open();
  expectAnswer(get("/quick?later"), 200, "quick");
  std::optional<std::thread::id> later = routes.waitForLater();
  ASSERT_TRUE(later.has_value());
  // The handler ran in place, on the connection's thread, so a different thread here means the
  // work was handed on.
  EXPECT_NE(*later, routes.handlerThread());
}

}  // namespace
