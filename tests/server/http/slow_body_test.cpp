// Bodies that come too slowly or should not come at all, from outside over
// real TLS connections: a body must keep the minimum rate, the bodies of
// requests without a token that are still coming have a cap of their own,
// a token is checked before an upload's body is read, and a refusal from
// the head is still read by a client that goes on sending. What is checked
// is what happens, never how fast.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "server/http/reply.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
using namespace std::chrono_literals;
namespace message = server::message;

class SlowBodyTest : public ::testing::Test {
 protected:
  // A service whose deadlines of progress are far away: what cuts a slow
  // body here is its rate, or nothing.
  static server::Settings settingsOf(const TempDir& data, void (*change)(server::Settings&)) {
    server::Settings settings = testSettings(data.path());
    settings.bodyTimeout = 30s;
    settings.maxUpload = 1024 * 1024;
    if (change) change(settings);
    return settings;
  }

  explicit SlowBodyTest(void (*change)(server::Settings&) = nullptr) : service(settingsOf(data, change)) {}

  TlsConnection connectFrom(const std::string& from = "127.0.0.1") {
    return TlsConnection(api.port(), api.certificate(), 30s, from);
  }

  TempDir data;
  InProcessService service;
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
};

class PacedBodyTest : public SlowBodyTest {
 protected:
  // At least 1000 bytes a second after the first 300 ms.
  PacedBodyTest()
      : SlowBodyTest([](server::Settings& s) {
          s.minRate = 1000;
          s.rateGrace = 300ms;
        }) {}
};

TEST_F(PacedBodyTest, ABodyFallingBehindTheMinimumRateIsCutWithItsSentence) {
  struct Case {
    std::string name;
    std::string head;
  };
  const Case cases[] = {
      {"an upload", "PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                        "\r\nContent-Length: 100000\r\n\r\n"},
      {"a login", "POST /tokens HTTP/1.1\r\nHost: localhost\r\nContent-Length: 60000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnection connection = connectFrom();
    ASSERT_TRUE(connection.send(c.head));
    // Each byte well within the deadline of progress, 20 bytes a second in
    // all: far below the rate.
    EXPECT_TRUE(cutWhileDripping(connection, std::string(200, 'x'), 50ms));
    Answer answer = testing_support::parseAnswer(connection.pending());
    EXPECT_EQ(answer.status, 408);
    EXPECT_EQ(answer.body, message::bodyTooSlow(1000));
    EXPECT_EQ(answer.header("Connection"), "close");
  }
  EXPECT_EQ(api.fetch(token, "k").status, 404);
}

TEST_F(PacedBodyTest, ABodyKeepingTheRateIsServed) {
  TlsConnection connection = connectFrom();
  std::string content(1500, 'c');
  std::string request = requestBytes("POST", "/files", {{"Authorization", token}, {"Key", "k"}}, content);
  // Half now, the rest within the grace and the rate.
  ASSERT_TRUE(connection.send(request.substr(0, request.size() - 750)));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(connection.send(request.substr(request.size() - 750)));
  EXPECT_EQ(connection.readAnswer().status, 200);
  EXPECT_EQ(api.fetch(token, "k").body, content);
}

class PacedAnswerTest : public SlowBodyTest {
 protected:
  // At least 8 MiB a second after the first 300 ms: far more than the
  // buffers of a loopback connection hold in that time.
  PacedAnswerTest()
      : SlowBodyTest([](server::Settings& s) {
          s.minRate = 8 * 1024 * 1024;
          s.rateGrace = 300ms;
          s.maxUpload = 64 * 1024 * 1024;
        }) {}
};

TEST_F(PacedAnswerTest, AReaderFallingBehindTheMinimumRateIsCut) {
  const std::size_t size = 48 * 1024 * 1024;
  ASSERT_EQ(api.add(token, "large", "~/large", std::string(size, 'a')).status, 200);
  TlsConnection connection = connectFrom();
  ASSERT_TRUE(connection.send(requestBytes("GET", "/files/large", {{"Authorization", token}})));
  // A record every 20 ms, under 1 MiB a second: the whole would take a minute.
  std::size_t received = 0;
  bool open = true;
  for (int piece = 0; piece < 1000 && open && received < size; ++piece) {
    open = connection.readPiece(20ms);
    received = connection.pending().size();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(open);
  EXPECT_LT(received, size);
}

TEST_F(SlowBodyTest, AWrongTokenIsRefusedBeforeTheBodyIsSent) {
  struct Case {
    std::string name;
    std::string head;  // no body follows
    int status;
    std::string sentence;
  };
  const Case cases[] = {
      {"an upload", "PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: not-a-token\r\n"
                    "Content-Length: 500000\r\n\r\n", 401, message::kNotLoggedIn},
      {"a new file", "POST /files HTTP/1.1\r\nHost: localhost\r\nKey: k\r\n"
                     "Content-Length: 500000\r\n\r\n", 401, message::kNotLoggedIn},
      {"a new file, waiting to continue", "POST /files HTTP/1.1\r\nHost: localhost\r\nKey: k\r\n"
                                          "Authorization: gone\r\nExpect: 100-continue\r\n"
                                          "Content-Length: 500000\r\n\r\n", 401, message::kNotLoggedIn},
      {"a password change", "PUT /accounts/password HTTP/1.1\r\nHost: localhost\r\nAuthorization: x\r\n"
                            "Content-Length: 100\r\n\r\n", 401, message::kNotLoggedIn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsConnection connection = connectFrom();
    ASSERT_TRUE(connection.send(c.head));
    Answer answer = connection.readAnswer();
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.sentence);
    EXPECT_EQ(answer.header("Connection"), "close");
  }
  // A right token still gets its "100 Continue" and its body read.
  TlsConnection connection = connectFrom();
  ASSERT_TRUE(connection.send("POST /files HTTP/1.1\r\nHost: localhost\r\nKey: k\r\nAuthorization: " + token +
                              "\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(connection.readAnswer().status, 100);
  ASSERT_TRUE(connection.send("hello"));
  EXPECT_EQ(connection.readAnswer().status, 200);
  EXPECT_EQ(api.fetch(token, "k").body, "hello");
}

class AnonymousBodyCapTest : public SlowBodyTest {
 protected:
  AnonymousBodyCapTest()
      : SlowBodyTest([](server::Settings& s) {
          s.maxConnections = 200;
          s.maxUnauthenticatedBodies = 24;
        }) {}
};

TEST_F(AnonymousBodyCapTest, DrippingBodiesWithoutATokenLeaveRoomForEveryoneElse) {
  // More connections than the service takes in all, from six addresses,
  // each dripping the body of a registration.
  std::vector<TlsConnection> dripping;
  for (int i = 0; i < 240; ++i) {
    TlsConnection connection = connectFrom("127.0.0." + std::to_string(2 + i % 6));
    if (!connection.ok()) continue;
    if (connection.send("POST /accounts HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{")) {
      dripping.push_back(std::move(connection));
    }
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (TlsConnection& connection : dripping) connection.send(" ");
      std::this_thread::sleep_for(200ms);
    }
  });

  // An ordinary client from another address is served, once the service
  // has counted out the connections it turned away.
  Caller other = api.from("127.0.0.50");
  Answer registered;
  for (int attempt = 0; attempt < 100 && registered.status == 0; ++attempt) {
    registered = other.registerAccount("bo@example.org", "password1");
    if (registered.status == 0) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(registered.status, 200) << registered.body;
  EXPECT_EQ(other.login("bo@example.org", "password1").status, 200);
  EXPECT_EQ(other.list(token).status, 200);

  done = true;
  drip.join();
}

TEST_F(SlowBodyTest, ARefusedUploadThatGoesOnSendingStillReadsItsRefusal) {
  // As a client that sends the whole body before it looks for an answer
  // (libcurl without "Expect: 100-continue").
  TlsConnection connection = connectFrom();
  const std::size_t size = 4 * 1024 * 1024;
  ASSERT_TRUE(connection.send("PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                              "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  std::string piece(64 * 1024, 'x');
  bool sentAll = true;
  for (std::size_t sent = 0; sent < size && sentAll; sent += piece.size()) sentAll = connection.send(piece);
  EXPECT_TRUE(sentAll);
  Answer answer = connection.readAnswer();
  EXPECT_EQ(answer.status, 413);
  EXPECT_EQ(answer.body, "The file is too large: this service accepts at most 1 MiB.");
}

}  // namespace
