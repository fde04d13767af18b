// What a request may ask of the service before any handler sees it: the
// length of its body, the size of its head, the size of a JSON body. Sent
// as raw bytes, since a well-behaved client cannot send most of them.
#include <gtest/gtest.h>

#include "server/http/reply.hpp"
#include "server/service/upload_size.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;
namespace message = server::message;

// A service with a small upload limit, and an account on it.
class LimitsTest : public ::testing::Test {
 protected:
  static server::Settings smallUploads(const std::string& dataDir) {
    server::Settings settings = testSettings(dataDir);
    settings.maxUpload = 1000;
    return settings;
  }

  std::string raw(const std::string& bytes) { return sendRaw(api.port(), api.certificate(), bytes); }

  TempDir data;
  InProcessService service{smallUploads(data.path())};
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
};

// The status line and the body of the one answer in `raw`.
struct RawAnswer {
  std::string statusLine;
  std::string body;
  int answers = 0;
};

RawAnswer parseRaw(const std::string& raw) {
  RawAnswer answer;
  for (std::size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) {
    ++answer.answers;
  }
  answer.statusLine = raw.substr(0, raw.find("\r\n"));
  auto head = raw.find("\r\n\r\n");
  if (head != std::string::npos) answer.body = raw.substr(head + 4);
  return answer;
}

TEST_F(LimitsTest, BodiesWithoutALengthAreRefusedUnread) {
  const std::string big(5000, 'x');
  const std::string hidden = "GET /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
  };
  const Case cases[] = {
      {"chunked over the limit", "PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                                     "\r\nTransfer-Encoding: chunked\r\n\r\n1388\r\n" + big +
                                     "\r\n0\r\n\r\n"},
      {"chunked, carrying another request",
       "POST /tokens HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" + hidden},
      {"no length, read until the end",
       "POST /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token + "\r\nKey: k\r\n\r\n" + big},
      {"no length, carrying another request",
       "PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token + "\r\n\r\n" + hidden},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawAnswer answer = parseRaw(raw(c.request));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 411 Length Required");
    EXPECT_EQ(answer.body, message::kLengthRequired);
    EXPECT_EQ(answer.answers, 1);
  }
  EXPECT_EQ(api.list(token).body, "[]");
}

TEST_F(LimitsTest, ALengthThatIsNoNumberIsRefused) {
  for (const char* length : {"12abc", "-1", "+1", "0x10", "1 2", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    RawAnswer answer = parseRaw(raw("PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                                    "\r\nContent-Length: " + length + "\r\n\r\nxx"));
    EXPECT_EQ(answer.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(answer.body, message::kUnreadableRequest);
  }
  RawAnswer twice = parseRaw(raw("PUT /files/k HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                                 "\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx"));
  EXPECT_EQ(twice.statusLine, "HTTP/1.1 400 Bad Request");
}

// Over the limit an upload is refused, before its body comes when the client
// asks first, and the account keeps what it had; exactly the limit is taken.
TEST_F(LimitsTest, AnUploadOverTheLimitIsRefusedAndChangesNothing) {
  const std::string sentence = "The file is too large: this service accepts at most 1000 bytes.";
  expectAnswer(api.add(token, "big", "~/big", std::string(1001, 'x')), 413, sentence);
  expectAnswer(api.add(token, "big", "~/big", std::string(1000, 'x')), 200, "");
  expectAnswer(api.push(token, "big", std::string(1001, 'y')), 413, sentence);
  EXPECT_EQ(api.fetch(token, "big").body, std::string(1000, 'x'));

  // No body follows: the answer must come without it. (Up to what a file of
  // the limit takes encrypted, the body is read before it is judged.)
  std::string over = std::to_string(server::encryptedUploadSize(1000) + 1);
  RawAnswer answer =
      parseRaw(raw("POST /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
                   "\r\nKey: k\r\nContent-Length: " + over + "\r\nExpect: 100-continue\r\n\r\n"));
  EXPECT_EQ(answer.statusLine, "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(answer.body, sentence);
  // Within the limit it is asked to go on.
  std::string within =
      raw("POST /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token +
          "\r\nKey: k\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n" + std::string(1000, 'x'));
  EXPECT_EQ(within.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << within;
  EXPECT_NE(within.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << within;
}

TEST_F(LimitsTest, AHeadBeyondItsLimitIsRefused) {
  std::string filler;
  while (filler.size() < 200 * 1024) filler += "X-Filler: " + std::string(60, 'f') + "\r\n";
  std::string answer =
      raw("GET /files HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + token + "\r\n" + filler + "\r\n");
  // Cut off while it still sends, the client may not even see the 431.
  if (!answer.empty()) {
    EXPECT_EQ(parseRaw(answer).statusLine, "HTTP/1.1 431 Request Header Fields Too Large");
    EXPECT_EQ(parseRaw(answer).body, message::kHeadTooLarge);
  }
  EXPECT_EQ(answer.find(" 200 OK"), std::string::npos);
  EXPECT_EQ(api.list(token).status, 200);
  // A long path in a head of ordinary size still works.
  std::string path = "~/" + std::string(4000, 'p');
  ASSERT_EQ(api.add(token, "long", path, "x").status, 200);
  EXPECT_EQ(api.fetch(token, "long").header("Default-Path"), path);
}

TEST_F(LimitsTest, AClientThatHangsUpMidUploadChangesNothing) {
  ASSERT_EQ(api.add(token, "k", "~/k", "before").status, 200);
  const std::string head = "Host: localhost\r\nAuthorization: " + token + "\r\nContent-Length: 900\r\n";
  sendRaw(api.port(), api.certificate(), "PUT /files/k HTTP/1.1\r\n" + head + "\r\n" + std::string(300, 'x'),
          true);
  sendRaw(api.port(), api.certificate(),
          "POST /files HTTP/1.1\r\n" + head + "Key: new\r\n\r\n" + std::string(300, 'x'), true);
  EXPECT_EQ(api.fetch(token, "k").body, "before");
  EXPECT_EQ(api.fetch(token, "new").status, 404);
  ASSERT_EQ(api.push(token, "k", "after").status, 200);
  EXPECT_EQ(api.fetch(token, "k").body, "after");
}

TEST(JsonLimitTest, ALargeJsonBodyIsRefusedBeforeItIsParsed) {
  TempDir data;
  InProcessService service(testSettings(data.path()));
  Caller api = service.caller();
  std::string token = api.newAccount("al@example.org");
  // Nested arrays take a hundred times their size in memory once parsed.
  const std::string nested(65 * 1024, '[');
  const std::string sentence = "The request is too large: this service accepts at most 64 KiB.";
  const Headers json = {{"Content-Type", "application/json"}};
  EXPECT_EQ(api.request("POST", "/accounts", json, nested).body, sentence);
  EXPECT_EQ(api.request("POST", "/tokens", json, nested).body, sentence);
  EXPECT_EQ(api.request("PUT", "/accounts/password/tokens", json, nested).body, sentence);
  Answer change = api.withToken(token, "PUT", "/accounts/password", json, nested);
  EXPECT_EQ(change.status, 413);
  EXPECT_EQ(change.body, sentence);
  // A long password within the limit is fine.
  EXPECT_EQ(api.registerAccount("bo@example.org", std::string(60 * 1024, 'p')).status, 200);
}

}  // namespace
