// The service's transport from outside, over real TLS connections on
// loopback: deadlines of every phase, caps, refusals from the head, kept-
// alive connections, streamed files and a graceful stop. Deadlines are set
// short here; what is checked is what happens, with generous bounds for
// hangs, never how fast.
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/sha256.hpp"
#include "server/http/reply.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
using namespace std::chrono_literals;
namespace message = server::message;

// Deadlines far below their defaults, so that a cut comes quickly.
server::Settings quickSettings(const std::string& dataDir) {
  server::Settings settings = testSettings(dataDir);
  settings.handshakeTimeout = 400ms;
  settings.headTimeout = 400ms;
  settings.bodyTimeout = 400ms;
  settings.writeTimeout = 400ms;
  settings.idleTimeout = 400ms;
  settings.maxUpload = 4 * 1024 * 1024;
  return settings;
}

// Long enough for any deadline above to have passed many times over.
constexpr auto kCutWithin = 10s;

class TransportTest : public ::testing::Test {
 protected:
  using MakeSettings = server::Settings (*)(const std::string& dataDir);
  explicit TransportTest(MakeSettings make = quickSettings) : service(make(data.path())) {}

  TlsConnection connect() { return TlsConnection(api.port(), api.certificate()); }
  // A connection once the service has counted out the ones that ended
  // before (a closed connection leaves the count a moment later).
  TlsConnection connectWhenAdmitted() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      TlsConnection connection = connect();
      if (connection.ok()) return connection;
      std::this_thread::sleep_for(50ms);
    }
    return connect();
  }

  TempDir data;
  InProcessService service;
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
};

TEST_F(TransportTest, SlowClientsAreCutAtTheirDeadlinesWhileOthersAreServed) {
  // Each slow client keeps its connection busy in its own way: dripping the
  // head a byte every 50 ms (each byte within any progress deadline, the
  // whole taking some seconds), saying nothing after the handshake, or
  // stopping half-way through a body.
  const std::string head = "GET /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                           "\r\nX-Padding: " + std::string(40, 'y') + "\r\n\r\n";
  std::atomic<int> cut{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < 3; ++i) {
    slow.emplace_back([&] {
      TlsConnection connection = connect();
      if (cutWhileDripping(connection, head, 50ms)) ++cut;
    });
  }
  TlsConnection silent = connect();
  TlsConnection halfBody = connect();
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(halfBody.ok());
  ASSERT_TRUE(halfBody.send("PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                            "\r\nContent-Length: 1000\r\n\r\n" + std::string(500, 'x')));
  TlsConnection noHandshake = TlsConnection::plainTcp(api.port());
  ASSERT_TRUE(noHandshake.ok());

  // Meanwhile an ordinary client is served.
  Answer listed = api.list(token);
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, "[]");

  EXPECT_TRUE(silent.closedWithin(kCutWithin));
  EXPECT_TRUE(halfBody.closedWithin(kCutWithin));
  EXPECT_TRUE(noHandshake.closedWithin(kCutWithin));
  for (auto& thread : slow) thread.join();
  EXPECT_EQ(cut, 3);
  // The half-sent body left nothing behind.
  EXPECT_EQ(api.fetch(token, "k").status, 404);
}

TEST_F(TransportTest, RefusalsFromTheHeadComeBeforeTheBodyAndEndTheConnection) {
  std::string manyFields;
  for (int i = 0; i < 101; ++i) manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name;
    std::string head;  // no body follows: the answer must come without it
    std::string statusLine;
    std::string sentence;
  };
  const std::string auth = "Host: localhost\r\nAuthorization: " + token + "\r\n";
  const Case cases[] = {
      {"a declared length over the upload limit",
       "PUT /files/k HTTP/1.1\r\n" + auth + "Content-Length: 10737418240\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", "The file is too large: this service accepts at most 4 MiB."},
      {"a JSON body over 64 KiB",
       "POST /tokens HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000000\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", message::kJsonTooLarge},
      {"a gzip-encoded upload",
       "PUT /files/k HTTP/1.1\r\n" + auth + "Content-Length: 100\r\nContent-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type", message::kEncodedBody},
      {"a gzip-encoded login",
       "POST /tokens HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\nContent-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 415 Unsupported Media Type", message::kEncodedBody},
      {"an unknown expectation",
       "PUT /files/k HTTP/1.1\r\n" + auth + "Content-Length: 100\r\nExpect: something\r\n\r\n",
       "HTTP/1.1 417 Expectation Failed", message::kUnknownExpectation},
      {"a chunked body", "PUT /files/k HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411 Length Required", message::kLengthRequired},
      {"over a hundred header fields", "GET /files HTTP/1.1\r\n" + auth + manyFields + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", message::kHeadTooLarge},
      {"a NUL in a header value", "GET /files HTTP/1.1\r\n" + auth + std::string("Key: a\0b\r\n\r\n", 11),
       "HTTP/1.1 400 Bad Request", message::kUnreadableRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnection connection = connect();
    ASSERT_TRUE(connection.send(c.head));
    Answer answer = connection.readAnswer();
    EXPECT_EQ("HTTP/1.1 " + std::to_string(answer.status) + " " + answer.reason, c.statusLine);
    EXPECT_EQ(answer.body, c.sentence);
    EXPECT_EQ(answer.header("Connection"), "close");
    EXPECT_TRUE(connection.closedWithin(kCutWithin));
  }
  EXPECT_EQ(api.fetch(token, "k").status, 404);
}

TEST_F(TransportTest, AKeptAliveConnectionServesRequestAfterRequest) {
  ASSERT_EQ(api.add(token, "vimrc", "~/.vimrc", "set nu\n").status, 200);
  TlsConnection connection = connect();
  const Headers auth = {{"Authorization", token}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(
        connection.send(requestBytes("PUT", "/files/vimrc", auth, "round " + std::to_string(round), true)));
    Answer pushed = connection.readAnswer();
    EXPECT_EQ(pushed.status, 200);
    EXPECT_FALSE(pushed.hasHeader("Connection"));
    ASSERT_TRUE(connection.send(requestBytes("GET", "/files/vimrc", auth, "", true)));
    Answer fetched = connection.readAnswer();
    EXPECT_EQ(fetched.status, 200);
    EXPECT_EQ(fetched.body, "round " + std::to_string(round));
    EXPECT_EQ(fetched.header("Default-Path"), "~/.vimrc");
  }
  // Two requests sent at once are answered in order.
  ASSERT_TRUE(connection.send(requestBytes("GET", "/files/none", auth, "", true) +
                              requestBytes("GET", "/files", auth, "", true)));
  EXPECT_EQ(connection.readAnswer().status, 404);
  EXPECT_EQ(
      connection.readAnswer().body.rfind("[{\"key\":\"vimrc\",\"defaultPath\":\"~/.vimrc\",\"sha256\":\"" +
                                             sha256Hex("round 2") + "\",\"size\":7,",
                                         0),
      0u);
  // Idle past its deadline, the connection is closed.
  EXPECT_TRUE(connection.closedWithin(kCutWithin));

  // An HTTP/1.0 client gets one answer, and the end of the connection.
  TlsConnection old = connect();
  ASSERT_TRUE(
      old.send("GET /files HTTP/1.0\r\nAuthorization: " + token + "\r\nConnection: keep-alive\r\n\r\n"));
  Answer answer = old.readAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Connection"), "close");
  EXPECT_TRUE(old.closedWithin(kCutWithin));
}

TEST_F(TransportTest, ARangeIsIgnoredAndTheWholeFileSent) {
  const std::string content = "0123456789abcdef";
  ASSERT_EQ(api.add(token, "k", "~/k", content).status, 200);
  for (const char* range : {"bytes=0-3", "bytes=0-,0-,0-,0-,0-,0-,0-,0-", "bytes=-2", "pages=1"}) {
    SCOPED_TRACE(range);
    Answer answer = api.withToken(token, "GET", "/files/k", {{"Range", range}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, content);
    EXPECT_FALSE(answer.hasHeader("Content-Range"));
  }
}

TEST_F(TransportTest, LargeFilesTravelWholeAndLeaveNoSpoolBehind) {
  // Large enough to go through the spool files, in several pieces.
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * 1024 * 1024 + 17; ++i)
    content += static_cast<char>(i * 7 % 251);
  ASSERT_EQ(api.add(token, "big", "~/big", content).status, 200);
  Answer fetched = api.fetch(token, "big");
  EXPECT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == content) << fetched.body.size() << " bytes";
  std::string changed = content.substr(1000) + "end";
  ASSERT_EQ(api.push(token, "big", changed).status, 200);
  EXPECT_TRUE(api.fetch(token, "big").body == changed);
  // The replaced content, now a kept version, comes out whole too.
  Answer kept = api.withToken(token, "GET", "/files/big/versions/1");
  EXPECT_EQ(kept.status, 200);
  EXPECT_TRUE(kept.body == content) << kept.body.size() << " bytes";
  EXPECT_EQ(kept.header("ETag"), "\"" + sha256Hex(content) + "\"");
  // A client that hangs up half-way through an upload changes nothing.
  sendRaw(api.port(), api.certificate(),
          requestBytes("PUT", "/files/big", {{"Authorization", token}}, content).substr(0, 2 * 1024 * 1024),
          true);
  EXPECT_TRUE(api.fetch(token, "big").body == changed);

  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    names.insert(entry.path().filename().string());
  }
  const std::set<std::string> expected = {
      "outbox",           "tls",          "vorly.db",     "vorly.db-content",
      "vorly.db-reserve", "vorly.db-shm", "vorly.db-wal", "vorly.lock"};
  EXPECT_EQ(names, expected);
  // The large content's files: the two versions' alone.
  std::size_t contentFiles = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data.path() + "/vorly.db-content")) {
    if (entry.is_regular_file()) ++contentFiles;
  }
  EXPECT_EQ(contentFiles, 2u);
}

TEST_F(TransportTest, OnlyTls12AndNewerAreSpoken) {
  struct Case {
    int version;
    bool accepted;
  };
  const Case cases[] = {
      {TLS1_VERSION, false}, {TLS1_1_VERSION, false}, {TLS1_2_VERSION, true}, {TLS1_3_VERSION, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    TlsConnection connection = TlsConnection::speakingOnly(c.version, api.port(), api.certificate());
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.ok(), c.accepted);
  }
}

// The groups are the service's own, not the system's OpenSSL configuration's
// (which may offer P-521 and put P-384 first).
TEST_F(TransportTest, KeyExchangeIsX25519P256OrP384) {
  struct Case {
    std::string offered;
    std::string agreed;  // empty: refused
  };
  const Case cases[] = {
      {"X25519:P-256:P-384", "x25519"}, {"P-256", "secp256r1"}, {"P-384", "secp384r1"}, {"P-521", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    TlsConnection connection = TlsConnection::offeringGroups(c.offered, api.port(), api.certificate());
    ASSERT_TRUE(connection.connected());
    EXPECT_EQ(connection.ok(), !c.agreed.empty());
    EXPECT_EQ(connection.keyExchangeGroup(), c.agreed);
  }
}

server::Settings twoConnections(const std::string& dataDir) {
  server::Settings settings = quickSettings(dataDir);
  settings.idleTimeout = 30s;
  settings.maxConnections = 2;
  return settings;
}

class ConnectionCapTest : public TransportTest {
 protected:
  ConnectionCapTest() : TransportTest(twoConnections) {}
};

TEST_F(ConnectionCapTest, ConnectionsOverTheCapAreRefusedAtOnce) {
  TlsConnection first = connectWhenAdmitted();
  TlsConnection second = connectWhenAdmitted();
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  TlsConnection third = connect();
  EXPECT_FALSE(third.ok());
  // The two admitted still work.
  ASSERT_TRUE(first.send(requestBytes("GET", "/files", {{"Authorization", token}}, "", true)));
  EXPECT_EQ(first.readAnswer().status, 200);
  // When one goes, there is room again.
  ASSERT_TRUE(second.send(requestBytes("GET", "/files", {{"Authorization", token}})));
  EXPECT_EQ(second.readAnswer().status, 200);
  EXPECT_TRUE(second.closedWithin(kCutWithin));
  EXPECT_TRUE(connectWhenAdmitted().ok());
}

server::Settings perAddressCap(const std::string& dataDir) {
  server::Settings settings = quickSettings(dataDir);
  settings.idleTimeout = 30s;
  settings.maxConnectionsPerAddress = 1;
  return settings;
}

class AddressCapTest : public TransportTest {
 protected:
  // The account is made before the one connection is taken.
  AddressCapTest() : TransportTest(perAddressCap) {}
};

TEST_F(AddressCapTest, OneAddressGetsNoMoreThanItsShare) {
  TlsConnection first = connectWhenAdmitted();
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(connect().ok());
  EXPECT_EQ(api.list(token).status, 0);
  ASSERT_TRUE(first.send(requestBytes("GET", "/files", {{"Authorization", token}}, "", true)));
  EXPECT_EQ(first.readAnswer().status, 200);
}

server::Settings fewRequests(const std::string& dataDir) {
  server::Settings settings = quickSettings(dataDir);
  settings.maxRequestsPerConnection = 3;
  return settings;
}

class RequestCapTest : public TransportTest {
 protected:
  RequestCapTest() : TransportTest(fewRequests) {}
};

TEST_F(RequestCapTest, AConnectionEndsAfterItsLastRequest) {
  TlsConnection connection = connect();
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(connection.send(requestBytes("GET", "/files", {{"Authorization", token}}, "", true)));
    Answer answer = connection.readAnswer();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Connection"), i == 3 ? "close" : "");
  }
  EXPECT_TRUE(connection.closedWithin(kCutWithin));
}

// Two lists sent to a service whose only worker is held: one waits in the
// queue of one and the other finds it full.
class QueueFilled {
 public:
  QueueFilled(const Caller& api, const std::string& token) {
    for (int i = 0; i < 2; ++i) {
      listing_.emplace_back([this, api, token, i] {
        answers_[i] = api.list(token);
        int none = -1;
        refused_.compare_exchange_strong(none, i);
      });
    }
    for (int i = 0; i < 3000 && refused_ < 0; ++i) std::this_thread::sleep_for(10ms);
  }
  ~QueueFilled() { join(); }
  QueueFilled(const QueueFilled&) = delete;
  QueueFilled& operator=(const QueueFilled&) = delete;

  bool full() const { return refused_ >= 0; }
  const Answer& refused() const { return answers_[refused_]; }
  // The one that waited, once the worker has been released.
  const Answer& queued() {
    join();
    return answers_[1 - refused_];
  }

 private:
  void join() {
    for (auto& thread : listing_) {
      if (thread.joinable()) thread.join();
    }
  }
  Answer answers_[2];
  std::atomic<int> refused_{-1};
  std::vector<std::thread> listing_;
};

TEST(WorkQueueTest, AFullQueueIsAnswered503WithRetryAfter) {
  TempDir data;
  HeldWorkerService service(testSettings(data.path()));
  Caller api = service.caller();
  const std::string& token = service.token();
  ASSERT_TRUE(service.held());
  QueueFilled lists(api, token);
  ASSERT_TRUE(lists.full());
  const Answer& refused = lists.refused();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");
  EXPECT_EQ(refused.body, message::kBusy);

  service.release();
  EXPECT_EQ(lists.queued().status, 200);
  EXPECT_EQ(api.list(token).status, 200);
}

TEST(WorkQueueTest, DownloadsAreAnsweredWhileTheWorkerIsHeldAndTheQueueFull) {
  TempDir data;
  const std::string large = std::string(200 * 1024, 'L') + "end";
  HeldWorkerService service(testSettings(data.path()), [&](const Caller& api, const std::string& token) {
    ASSERT_EQ(api.add(token, "small", "~/small", "small content").status, 200);
    ASSERT_EQ(api.add(token, "large", "~/large", large).status, 200);
  });
  Caller api = service.caller();
  const std::string& token = service.token();
  ASSERT_TRUE(service.held());
  QueueFilled lists(api, token);
  ASSERT_TRUE(lists.full());
  EXPECT_EQ(lists.refused().status, 503);

  // A download reads its session and its file on the connection's own
  // thread (SQLite's reads never wait for its writer): no worker needed.
  expectAnswer(api.fetch(token, "small"), 200, "small content");
  expectAnswer(api.fetch(token, "large"), 200, large);
  expectAnswer(api.withToken(token, "GET", "/files/small/versions/1"), 200, "small content");
  expectAnswer(api.fetch(token, "none"), 404, message::kNoSuchFile);
  expectAnswer(api.fetch("not a token", "small"), 401, message::kNotLoggedIn);
  EXPECT_EQ(api.list(token).status, 503);

  service.release();
  EXPECT_EQ(lists.queued().status, 200);
}

TEST(GracefulStopTest, ARequestInFlightIsFinishedAndIdleOnesClosed) {
  TempDir data;
  server::Settings settings = quickSettings(data.path());
  settings.idleTimeout = 30s;
  settings.bodyTimeout = 30s;
  settings.stopTimeout = 30s;
  auto opened = server::Service::open(settings, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  std::unique_ptr<server::Service> service = std::move(opened.value());
  Status served = Error{"never ran"};
  std::thread serving([&] { served = service->run(); });
  Caller api(service->port(), service->certificateFile());
  std::string token = api.newAccount("al@example.org");

  // Idle: kept alive after a request, waiting for the next.
  TlsConnection idle(api.port(), api.certificate());
  EXPECT_TRUE(idle.send(requestBytes("GET", "/files", {{"Authorization", token}}, "", true)));
  EXPECT_EQ(idle.readAnswer().status, 200);
  // In flight: a new connection's request, all sent but its last bytes,
  // the stop coming while the service may not have read any of it yet.
  TlsConnection inFlight(api.port(), api.certificate());
  EXPECT_TRUE(inFlight.ok());
  const std::string request =
      requestBytes("POST", "/files", {{"Authorization", token}, {"Key", "k"}}, "the content");
  EXPECT_TRUE(inFlight.send(request.substr(0, request.size() - 4)));

  service->stop();
  EXPECT_TRUE(idle.closedWithin(kCutWithin));
  EXPECT_TRUE(inFlight.send(request.substr(request.size() - 4)));
  Answer answer = inFlight.readAnswer();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Connection"), "close");
  serving.join();
  EXPECT_TRUE(served.ok()) << served.error().text;
  EXPECT_FALSE(TlsConnection(api.port(), api.certificate()).ok());

  // What it acknowledged is there after a restart.
  service.reset();
  InProcessService again(testSettings(data.path()));
  EXPECT_EQ(again.caller().fetch(token, "k").body, "the content");
}

TEST(GracefulStopTest, ANewConnectionThatSendsNothingDoesNotHoldTheStop) {
  TempDir data;
  server::Settings settings = quickSettings(data.path());
  settings.stopTimeout = 600s;
  auto opened = server::Service::open(settings, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  std::unique_ptr<server::Service> service = std::move(opened.value());
  Status served = Error{"never ran"};
  std::thread serving([&] { served = service->run(); });
  TlsConnection silent(service->port(), service->certificateFile());
  TlsConnection noHandshake = TlsConnection::plainTcp(service->port());
  EXPECT_TRUE(silent.ok());
  EXPECT_TRUE(noHandshake.ok());

  service->stop();
  EXPECT_TRUE(silent.closedWithin(kCutWithin));
  EXPECT_TRUE(noHandshake.closedWithin(kCutWithin));
  serving.join();
  EXPECT_TRUE(served.ok()) << served.error().text;
}

TEST(GracefulStopTest, AStopBeforeTheServiceRunsEndsItsRunAtOnce) {
  TempDir data;
  auto opened = server::Service::open(testSettings(data.path()), nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().text;
  opened.value()->stop();
  EXPECT_TRUE(opened.value()->run().ok());
}

}  // namespace
