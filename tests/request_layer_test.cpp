// The request layer against a loopback fake service, in this process: what
// each kind of request puts on the wire, and the error texts that come back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "api/api.hpp"
#include "platform/percent.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RecordedRequest;
using testing_support::ScriptedAnswer;

// The value of the header whose name is exactly `name` (case-sensitive, so
// that a test sees the name as it went on the wire).
std::optional<std::string> exactHeader(const RecordedRequest& request, const std::string& name) {
  // The pairs are tried in the order the request holds them and the first match wins, so a
  // repeated header shows only its first value here. Tests that care about repeats ask headerCount
  // as well.
  for (const auto& [headerName, value] : request.headers) {
    if (headerName == name) return value;
  }
  return std::nullopt;
}

// The factor 7 shares no divisor with 256, so each run of 256 bytes holds every byte value once:
// 0, 7, 14 and so on up to 252, then 259 % 256 = 3. NUL, CR, LF and bytes above 127 all occur,
// which catches a path that treats content as text.
std::string allBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  return bytes;
}

// GoogleTest builds a new fixture for each test, so each test has its own service and the request
// counts and connection numbers below start afresh.
class RequestLayerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing_support::useServiceInProcess(service); }

  // Error texts name the absolute URL, so tests build their expected text from the address this
  // run's service was given.
  std::string url(const std::string& path) const { return service.baseUrl() + path; }

  FakeService service;
};

// Sends every row first and checks the recorded requests afterwards, pairing row i with request i.
TEST_F(RequestLayerTest, PutsEachKindOfRequestOnTheWireAsGiven) {
  struct Case {
    std::optional<std::string> token;  // none: unauthenticated
    std::string method;
    std::string endpoint;
    api::Headers headers;
    // No body and an empty body differ on the wire: std::nullopt expects no Content-Length at all,
    // "" expects "Content-Length: 0".
    std::optional<std::string> body;
    std::vector<std::pair<std::string, std::string>> expected;  // exact names and values
    // Names are matched by exact case here too, so a row can demand "Key" and forbid "key" to show
    // that the name was rewritten.
    std::vector<std::string> absent;
  };
  const Case kCases[] = {
      {"tok-1", "POST", "/files", {{"Content-Type", "text/plain"}, {"Key", "vimrc"}, {"Default-Path", "~/.vimrc"}},
       "set nu\n",
       {{"Authorization", "tok-1"}, {"Content-Type", "text/plain"}, {"Key", "vimrc"}, {"Default-Path", "~/.vimrc"},
        {"Content-Length", "7"}},
       {"Expect"}},
      {"tok-1", "DELETE", "/files/vimrc", {}, std::nullopt, {{"Authorization", "tok-1"}},
       {"Content-Length", "Content-Type", "Expect"}},
      {"tok-1", "PUT", "/files/vimrc", {{"Content-Type", "text/plain"}}, "",
       {{"Authorization", "tok-1"}, {"Content-Type", "text/plain"}, {"Content-Length", "0"}}, {"Expect"}},
      {"tok-1", "GET", "/files/vimrc", {{"key", "vimrc"}}, std::nullopt,
       {{"Authorization", "tok-1"}, {"Key", "vimrc"}}, {"key", "Content-Length", "Content-Type"}},
      {"", "GET", "/files", {}, std::nullopt, {{"Authorization", ""}}, {"Content-Length"}},
      {" spaced\ttoken ", "DELETE", "/tokens/all", {}, std::nullopt, {{"Authorization", "spaced\ttoken"}}, {}},
      {std::nullopt, "POST", "/accounts/password/tokens", {}, "al@example.com", {{"Content-Length", "14"}},
       {"Authorization", "Content-Type", "Expect"}},
      {std::nullopt, "POST", "/accounts/password/tokens", {}, "", {{"Content-Length", "0"}},
       {"Authorization", "Content-Type"}},
      {std::nullopt, "PUT", "/accounts/password/tokens", {{"content-type", "application/json"}},
       R"({"password":"p","token":"t"})", {{"Content-Type", "application/json"}, {"Content-Length", "28"}},
       {"Authorization", "content-type"}},
      {"  ", "GET", "/files/%20", {{"Key", " "}}, std::nullopt, {{"Authorization", ""}, {"Key", ""}}, {}},
  };
  for (const auto& c : kCases) {
    // A row without extra headers passes a null pointer, the form callers use when they have none.
    const api::Headers* headers = c.headers.empty() ? nullptr : &c.headers;
    // Presence of the token decides, not its content: the row with "" still goes through
    // authenticatedRequest and must send an empty Authorization header.
    auto answer = c.token ? api::authenticatedRequest(*c.token, c.method, c.endpoint, headers, c.body)
                          : api::unauthenticatedRequest(c.method, c.endpoint, headers, c.body);
    ASSERT_TRUE(answer.ok()) << c.method << " " << c.endpoint << ": " << answer.error().text;
    EXPECT_EQ(answer.value().status, 200);
  }
  auto requests = service.requests();
  // This has to stop the test on a mismatch, since the loop below uses the request index to read
  // kCases.
  ASSERT_EQ(requests.size(), std::size(kCases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Case& c = kCases[i];
    const RecordedRequest& request = requests[i];
    SCOPED_TRACE(c.method + " " + c.endpoint);
    EXPECT_EQ(request.method, c.method);
    EXPECT_EQ(request.target, c.endpoint);
    // value_or makes a missing body and an empty one look alike here; the Content-Length entries
    // of the row tell them apart.
    EXPECT_EQ(request.body, c.body.value_or(""));
    // exactHeader returns only the first match, so a second Authorization header would go
    // unnoticed without this count.
    EXPECT_LE(request.headerCount("Authorization"), 1);
    // An absent header comes back as std::nullopt, which is not equal to "". A row that expects an
    // empty value therefore also demands that the header was sent.
    for (const auto& [name, value] : c.expected) EXPECT_EQ(exactHeader(request, name), value) << name;
    for (const auto& name : c.absent) EXPECT_FALSE(exactHeader(request, name).has_value()) << name;
  }
  // The token's bytes exactly as they went: empty, and with its white space.
  EXPECT_NE(requests[4].head.find("\r\nAuthorization:\r\n"), std::string::npos) << requests[4].head;
  // The parsed value has lost its outer blanks, so only the raw head can show them. Of the two
  // spaces after the colon the first is the separator and the second belongs to the token, as does
  // the one before the line end.
  EXPECT_NE(requests[5].head.find("\r\nAuthorization:  spaced\ttoken \r\n"), std::string::npos) << requests[5].head;
}

// Three requests as the commands send them, each of which must succeed.
void sendThreeRequests() {
  // The order GET, PUT, POST is part of the contract: the shared connection test compares request
  // i with request i % 3. The three differ in method, token, headers and body, so anything left
  // over from one request on a reused connection would show in the next. Failures are reported
  // without stopping, so all three are attempted.
  api::Headers headers = {{"Content-Type", "text/plain"}};
  auto listed = api::authenticatedRequest("tok", "GET", "/files", nullptr, std::nullopt);
  EXPECT_TRUE(listed.ok()) << listed.error().text;
  auto pushed = api::authenticatedRequest("tok", "PUT", "/files/k", &headers, std::string("content"));
  EXPECT_TRUE(pushed.ok()) << pushed.error().text;
  auto asked = api::unauthenticatedRequest("POST", "/accounts/password/tokens", nullptr, "al@example.com");
  EXPECT_TRUE(asked.ok()) << asked.error().text;
}

TEST_F(RequestLayerTest, ASharedConnectionCarriesEveryRequestWhileItLivesAndEachGetsItsOwnOtherwise) {
  // Without this the service closes after each answer, as the next test relies on, and no
  // connection could be reused.
  service.keepConnectionsOpen();
  sendThreeRequests();
  {
    // The block sets the lifetime: requests made before it and after it must each open a
    // connection of their own.
    api::SharedConnection shared;
    sendThreeRequests();
    // A nested object must neither open a connection nor replace the outer one, so the three
    // requests after it stay on the same connection.
    api::SharedConnection inner;  // takes the one alive
    sendThreeRequests();
  }
  sendThreeRequests();
  std::vector<RecordedRequest> received = service.requests();
  ASSERT_EQ(received.size(), 12u);
  // Requests 0 to 2 run before the block and open connections 1, 2 and 3. Requests 3 to 8 run
  // inside it, under one and then two shared objects, and all use connection 4. Requests 9 to 11
  // come after it and open 5, 6 and 7.
  const int kConnections[] = {1, 2, 3, 4, 4, 4, 4, 4, 4, 5, 6, 7};
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].connection, kConnections[i]);
    // The same bytes on the wire, shared or not.
    EXPECT_EQ(received[i].head, received[i % 3].head);
    // The first three requests, sent unshared, are the reference: request 7, for instance, is
    // compared with request 1, the PUT with its body.
    EXPECT_EQ(received[i].body, received[i % 3].body);
  }
}

// The service is left to close after each answer, so the shared connection is dead whenever the
// next request wants it. The requests must still succeed, which sendThreeRequests checks, each on
// a new connection.
TEST_F(RequestLayerTest, ASharedConnectionThatTheServiceClosesIsMadeAgain) {
  api::SharedConnection shared;
  sendThreeRequests();
  std::vector<RecordedRequest> received = service.requests();
  ASSERT_EQ(received.size(), 3u);
  // Connections are numbered from 1, so request 0 is expected on connection 1.
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].connection, static_cast<int>(i) + 1);
}

// The names are matched without regard to case: "AUTHORIZATION" displaces the header made from the
// token instead of adding a second one, and goes out in its canonical spelling.
TEST_F(RequestLayerTest, ExtraHeadersReplaceOneOfTheSameName) {
  api::Headers headers = {{"AUTHORIZATION", "from-extra"}};
  auto answer = api::authenticatedRequest("tok", "GET", "/files", &headers, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  RecordedRequest request = onlyRequest(service);
  EXPECT_EQ(request.headerCount("Authorization"), 1);
  EXPECT_EQ(exactHeader(request, "Authorization"), "from-extra");
}

// The text is the status, a space, the reason, ". " and the body exactly as received. An empty
// body leaves the trailing space, and a newline at the end of the body stays. Other 2xx statuses
// count as failures too.
TEST_F(RequestLayerTest, TurnsEveryStatusButTwoHundredIntoItsText) {
  struct Case {
    ScriptedAnswer answer;
    std::string error;
  };
  // Rows that give no reason expect the standard phrase of their status, such as "Not Found" for
  // 404. A reason that was sent wins over the standard phrase, as "Gone Fishing" shows.
  const Case kCases[] = {
      {{.status = 201, .body = "made"}, "201 Created. made"},
      {{.status = 204}, "204 No Content. "},
      {{.status = 404, .body = "no such key\n"}, "404 Not Found. no such key\n"},
      {{.status = 404}, "404 Not Found. "},
      {{.status = 404, .reason = "Gone Fishing", .body = "x"}, "404 Gone Fishing. x"},
      {{.status = 401, .body = "Unauthorized"}, "401 Unauthorized. Unauthorized"},
      {{.status = 500, .body = "boom"}, "500 Internal Server Error. boom"},
      {{.status = 302}, "302 Found. "},  // no Location: nothing to follow
      {{.status = 299, .reason = "Odd"}, "299 Odd. "},
  };
  for (const auto& c : kCases) {
    // Each call replaces the script before it, so one service can serve all rows in turn.
    service.answerAlways(c.answer);
    auto answer = api::authenticatedRequest("tok", "DELETE", "/files/k", nullptr, std::nullopt);
    ASSERT_FALSE(answer.ok()) << c.error;
    EXPECT_EQ(answer.error().text, c.error);
  }
}

TEST_F(RequestLayerTest, GivesTheWholeTwoHundredAnswer) {
  // 1 << 20 is 1,048,576 bytes, or 4,096 rounds of all 256 byte values. Stopping at a NUL or
  // translating line ends would change the result.
  std::string content = allBytes(1 << 20);
  // The blanks around the path are header padding and are dropped on reading, while the one inside
  // "x y" belongs to the value and must survive.
  service.answerAlways({.headers = {{"Default-Path", "  ~/.config/x y  "}, {"X-Other", "1"}}, .body = content});
  auto answer = api::authenticatedRequest("tok", "GET", "/files/x", nullptr, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer.value().status, 200);
  EXPECT_EQ(answer.value().statusText, "200 OK");
  // The lookup ignores case: the service sent "Default-Path".
  EXPECT_EQ(answer.value().header("default-path"), "~/.config/x y");
  EXPECT_EQ(answer.value().header("X-Other"), "1");
  EXPECT_EQ(answer.value().body, content);
}

TEST_F(RequestLayerTest, SendsALargeBinaryBodyByteExact) {
  std::string content = allBytes(1 << 20);
  api::Headers headers = {{"Content-Type", "text/plain"}};
  auto answer = api::authenticatedRequest("tok", "PUT", "/files/big", &headers, content);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  RecordedRequest request = onlyRequest(service);
  EXPECT_EQ(request.header("Content-Length"), std::to_string(content.size()));
  // libcurl can add "Expect: 100-continue" to a large upload by itself and then wait for the
  // service's go-ahead, so the request layer has to keep that header out.
  EXPECT_EQ(request.headerCount("Expect"), 0);
  // Compared as a plain condition, so that a mismatch does not print two megabytes of binary data.
  EXPECT_TRUE(request.body == content);
}

TEST_F(RequestLayerTest, RefusesControlBytesInHeaderValuesBeforeSending) {
  struct Case {
    std::string token;
    api::Headers headers;
    std::string method;
    std::string error;
  };
  std::string files = url("/files");
  // The text has the method with only its first letter in upper case, the quoted URL and the
  // canonical header name, so "key" is reported as "Key". The value itself is left out, which
  // keeps a token off the screen. The explicit length 3 is needed for "t\0k", which would
  // otherwise end at its NUL. A tab is allowed, as the spaced token in the first test shows.
  const Case kCases[] = {
      {"tok\n", {}, "GET", "Get \"" + files + "\": invalid header field value for \"Authorization\""},
      {"tok\r", {}, "DELETE", "Delete \"" + files + "\": invalid header field value for \"Authorization\""},
      {std::string("t\0k", 3), {}, "GET", "Get \"" + files + "\": invalid header field value for \"Authorization\""},
      {"tok", {{"key", "a\nb"}}, "POST", "Post \"" + files + "\": invalid header field value for \"Key\""},
      {"tok", {{"Default-Path", "\x1b[31m"}}, "PUT", "Put \"" + files + "\": invalid header field value for \"Default-Path\""},
  };
  for (const auto& c : kCases) {
    const api::Headers* headers = c.headers.empty() ? nullptr : &c.headers;
    auto answer = api::authenticatedRequest(c.token, c.method, "/files", headers, std::nullopt);
    ASSERT_FALSE(answer.ok()) << c.error;
    EXPECT_EQ(answer.error().text, c.error);
  }
  // Checked once after all rows: a refusal must come before anything is sent, whichever header or
  // method caused it.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(RequestLayerTest, FollowsTenRedirectsAndKeepsTheLastAnswer) {
  std::string base = service.baseUrl();
  // The handler holds its own copy of base because the service, a fixture member, outlives this
  // function's locals.
  service.answerWith([base](const RecordedRequest& request) {
    int step = std::stoi(request.target.substr(3));  // "/r/N"
    // Steps 0 to 9 redirect and step 10 answers: ten redirects, hence the eleven requests counted
    // below.
    if (step < 10) {
      return ScriptedAnswer{302, "Moved Along", {{"Location", base + "/r/" + std::to_string(step + 1)}, {"X-Hop", "1"}},
                            "hop"};
    }
    return ScriptedAnswer{200, "Fine Thanks", {{"X-Last", "yes"}}, "at the end"};
  });
  auto answer = api::authenticatedRequest("tok", "GET", "/r/0", nullptr, std::nullopt);
  ASSERT_TRUE(answer.ok()) << answer.error().text;
  EXPECT_EQ(answer.value().statusText, "200 Fine Thanks");
  EXPECT_EQ(answer.value().header("X-Last"), "yes");
  // Headers are collected per answer. One from an earlier hop that stayed in the result could be
  // taken for a header of the final answer.
  EXPECT_FALSE(answer.value().header("X-Hop").has_value());
  EXPECT_FALSE(answer.value().header("Location").has_value());
  EXPECT_EQ(answer.value().body, "at the end");
  EXPECT_EQ(service.requests().size(), 11u);

  // The second chain uses a relative Location and status 307, and ends in a failure. The error
  // text must carry the reason and body of the last answer, not "Moved Along" or "hop".
  service.answerWith([](const RecordedRequest& request) {
    if (request.target == "/r/0") return ScriptedAnswer{307, "Moved Along", {{"Location", "/r/1"}}, "hop"};
    return ScriptedAnswer{404, "Gone Fishing", {}, "not here"};
  });
  auto failed = api::authenticatedRequest("tok", "GET", "/r/0", nullptr, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text, "404 Gone Fishing. not here");
}

TEST_F(RequestLayerTest, StopsAfterTenRedirects) {
  std::string base = service.baseUrl();
  // This chain has no end: each answer points one step further, so only the limit can stop it.
  service.answerWith([base](const RecordedRequest& request) {
    int step = std::stoi(request.target.substr(3));
    return ScriptedAnswer{302, "", {{"Location", base + "/r/" + std::to_string(step + 1)}}, ""};
  });
  auto answer = api::authenticatedRequest("tok", "GET", "/r/0", nullptr, std::nullopt);
  ASSERT_FALSE(answer.ok());
  // rfind with position 0 tests for a prefix. The URL in the text is the one asked for, /r/0, not
  // the hop at which the chain was given up.
  EXPECT_EQ(answer.error().text.rfind("Get \"" + url("/r/0") + "\": ", 0), 0u) << answer.error().text;
  EXPECT_NE(answer.error().text.find("Maximum (10) redirects followed"), std::string::npos) << answer.error().text;
  // The first request plus ten followed redirects. The eleventh answer is a redirect as well, and
  // that one is not followed.
  EXPECT_EQ(service.requests().size(), 11u);
}

TEST_F(RequestLayerTest, AnAnswerCutShortFailsWithWhatWasRead) {
  // Content-Length promises more than comes before the connection closes. A
  // pulled file must not be written from part of its content, so a 200 cut
  // short is a transport failure; a failed answer's text holds what came.
  struct Case {
    ScriptedAnswer answer;
    std::string error;  // empty: the transport failure
  };
  // The service sends this promise in place of the real length: 100 bytes announced, 5 sent for
  // "short".
  const std::string kPromise = "100";
  const Case kCases[] = {
      {{.status = 200, .headers = {{"Content-Length", kPromise}}, .body = "short"}, ""},
      {{.status = 404, .headers = {{"Content-Length", kPromise}}, .body = "short"}, "404 Not Found. short"},
      {{.status = 500, .reason = "Broke", .headers = {{"Content-Length", kPromise}}}, "500 Broke. "},
  };
  for (const auto& c : kCases) {
    service.answerAlways(c.answer);
    auto answer = api::authenticatedRequest("tok", "GET", "/files/k", nullptr, std::nullopt);
    ASSERT_FALSE(answer.ok()) << c.answer.status;
    const std::string& text = answer.error().text;
    if (!c.error.empty()) {
      EXPECT_EQ(text, c.error);
      continue;
    }
    // A transport failure starts with the method and URL, unlike a failed status, whose text
    // starts with the number.
    EXPECT_EQ(text.rfind("Get \"" + url("/files/k") + "\": ", 0), 0u) << text;
    // 100 promised less the 5 of "short" leaves 95.
    EXPECT_NE(text.find("transfer closed with 95 bytes remaining to read"), std::string::npos) << text;
  }

  // The last answer of a redirect chain is the one cut short.
  service.answerWith([](const RecordedRequest& request) {
    if (request.target == "/r/0") return ScriptedAnswer{302, "", {{"Location", "/r/1"}}, ""};
    // Only 2 of the 10 promised bytes arrive. The status is already known to be a failure, so the
    // text keeps them instead of reporting a transport error.
    return ScriptedAnswer{403, "", {{"Content-Length", "10"}}, "no"};
  });
  auto answer = api::authenticatedRequest("tok", "GET", "/r/0", nullptr, std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text, "403 Forbidden. no");
}

TEST_F(RequestLayerTest, DoesNotFollowARedirectToPlainHttp) {
  // Constructed with true the port listens, so a connection attempt would be noticed; with false,
  // as in the next test, nothing answers there.
  testing_support::LoopbackPort plain(true);
  std::string target = "http://127.0.0.1:" + std::to_string(plain.port()) + "/files";
  service.answerAlways({.status = 302, .headers = {{"Location", target}}});
  auto answer = api::authenticatedRequest("secret-token", "GET", "/files", nullptr, std::nullopt);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().text.rfind("Get \"" + url("/files") + "\": ", 0), 0u) << answer.error().text;
  EXPECT_EQ(service.requests().size(), 1u);
  // Not even a connection may be opened: following the redirect would have put the token on the
  // network unencrypted.
  EXPECT_FALSE(plain.someoneConnected());
}

TEST(RequestLayerTransportTest, ReportsNothingListeningInLibcurlsWords) {
  testing_support::LoopbackPort closed(false);
  // The host is given by name because libcurl repeats it in the message checked below.
  std::string base = "https://localhost:" + std::to_string(closed.port());
  testing_support::useServiceInProcess(base, "");
  auto answer = api::authenticatedRequest("tok", "GET", "/files", nullptr, std::nullopt);
  ASSERT_FALSE(answer.ok());
  const std::string& text = answer.error().text;
  EXPECT_EQ(text.rfind("Get \"" + base + "/files\": ", 0), 0u) << text;
  // Only the stable start of libcurl's message is compared; whatever it adds after the port is
  // left open.
  EXPECT_NE(text.find("Failed to connect to localhost port " + std::to_string(closed.port())), std::string::npos)
      << text;
}

// The built binary with the shipped limit: one run that waits the 10 s.
TEST(RequestLayerTransportTest, APeerSilentInTheHandshakeFailsTheRequestAfterTenSeconds) {
  testing_support::LoopbackPort silent(true);
  // An empty home folder keeps the run away from the settings of whoever runs the tests.
  testing_support::TempDir home;
  std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
  // The steady clock is not moved by changes to the system time, so the bounds below measure real
  // waiting.
  auto started = std::chrono::steady_clock::now();
  testing_support::RunResult result =
      testing_support::runVorly({"rm", "-k", "vimrc"}, {.home = home.path(), .serviceUrl = base});
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  // The command puts its own "Removal failed: " before the request layer's text. The key given
  // with -k is the last segment of the URL.
  EXPECT_EQ(result.err, "Removal failed: Delete \"" + base + "/files/vimrc\": TLS handshake timed out\n");
  EXPECT_GE(waited, std::chrono::seconds(10));
  // The upper bound is generous, so that a busy machine does not fail the test.
  EXPECT_LT(waited, std::chrono::seconds(25));
  EXPECT_FALSE(testing_support::fileExists(home.path() + "/.vorly.json"));
}

TEST(RequestLayerTrustTest, RefusesAServiceWhoseCertificateIsNotTrusted) {
  FakeService service;
  // A second service lends its certificate: trusting some certificate must not mean trusting this
  // service's.
  FakeService other;
  struct Case {
    std::string certificateFile;  // "": the system's store alone
  };
  const Case kCases[] = {{other.certificateFile()}, {""}};
  for (const auto& c : kCases) {
    testing_support::useServiceInProcess(service.baseUrl(), c.certificateFile);
    auto answer = api::unauthenticatedRequest("POST", "/accounts/password/tokens", nullptr, "al@example.com");
    ASSERT_FALSE(answer.ok());
    const std::string& text = answer.error().text;
    EXPECT_EQ(text.rfind("Post \"" + service.baseUrl() + "/accounts/password/tokens\": ", 0), 0u) << text;
    EXPECT_NE(text.find("SSL certificate problem"), std::string::npos) << text;
  }
  // The handshake comes before the request, so a refused certificate means the email address in
  // the body was never sent.
  EXPECT_TRUE(service.requests().empty());
}

TEST(EncodePathSegmentTest, EncodesEverythingButUnreservedBytes) {
  struct Case {
    std::string key;
    std::string segment;
  };
  // Letters, digits and "-", "_", ".", "~" pass; every other byte becomes % and two upper-case hex
  // digits, so a two-byte character gives two groups. A key that is exactly "." or ".." is encoded
  // although dots are unreserved, because URL handling would take it for a step in the path. "..."
  // and ".%2Fx" are ordinary segments and keep their dots.
  const Case kCases[] = {
      {"vimrc", "vimrc"},
      {"A-Z_a.z~09", "A-Z_a.z~09"},
      {"a/b?c#d e%f", "a%2Fb%3Fc%23d%20e%25f"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"./x", ".%2Fx"},
      {"+&=;:@!$'()*,", "%2B%26%3D%3B%3A%40%21%24%27%28%29%2A%2C"},
      {"\xc3\xa9t\xc3\xa9", "%C3%A9t%C3%A9"},
      {std::string("\x00\x7f\xff\n", 4), "%00%7F%FF%0A"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(encodePathSegment(c.key), c.segment) << c.key;
}

TEST_F(RequestLayerTest, AnEncodedKeyArrivesAsThatRawTarget) {
  // The last key already looks encoded. Its percent signs are encoded again, giving %252E%252E, so
  // it cannot collide with the key "..".
  const std::string kKeys[] = {"a/b?c#d e%f", ".", "..", "\xc3\xa9/../x", "%2E%2E"};
  for (const auto& key : kKeys) {
    auto answer = api::authenticatedRequest("tok", "GET", "/files/" + encodePathSegment(key), nullptr, std::nullopt);
    ASSERT_TRUE(answer.ok()) << key << ": " << answer.error().text;
  }
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), std::size(kKeys));
  const std::string kTargets[] = {"/files/a%2Fb%3Fc%23d%20e%25f", "/files/%2E", "/files/%2E%2E",
                                  "/files/%C3%A9%2F..%2Fx", "/files/%252E%252E"};
  // The target is compared as received: nothing on the way may decode it or resolve its dots, or
  // two different keys could reach the same file.
  for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i].target, kTargets[i]);
}

TEST(CanonicalHeaderNameTest, CapitalisesEachWordOfAToken) {
  struct Case {
    std::string name;
    std::string canonical;
  };
  // A letter is raised at the start and after each "-", and lowered elsewhere. "_" and "." start
  // no new word, so "x_y.z" gives "X_y.z", and after a digit the letter stays small, as in "2def".
  // One character that is not allowed in a header name leaves the whole name untouched.
  const Case kCases[] = {
      {"content-type", "Content-Type"},
      {"KEY", "Key"},
      {"default-PATH", "Default-Path"},
      {"Content-Type", "Content-Type"},
      {"x-a-b", "X-A-B"},
      {"a--b", "A--B"},
      {"-foo", "-Foo"},
      {"1abc-2def", "1abc-2def"},
      {"x_y.z", "X_y.z"},
      {"with space", "with space"},  // no token: as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(api::canonicalHeaderName(c.name), c.canonical) << c.name;
}

}  // namespace
