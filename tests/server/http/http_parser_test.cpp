// The transport's reading of a request head, without a socket: what reaches
// the handlers, and which heads are refused before any handler runs.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/http_checks.hpp"
#include "server/http/http_parser.hpp"
#include "server/service/routes.hpp"

namespace {

namespace http = boost::beast::http;

// What is left of one parse once its parser is gone. The parser is built on `request` and fills it
// in place, so the request has to outlive it; the error and the header's state are stored beside
// it for the tests to read.
struct Parsed {
  server::Request request;
  boost::beast::error_code error;
  bool headDone = false;
};

// Feeds `bytes` to a parser as they would come from a connection.
std::unique_ptr<Parsed> parseHead(const std::string& bytes) {
  auto parsed = std::make_unique<Parsed>();
  server::RequestParser parser(parsed->request);
  // With eager off, put() stops at the end of the header instead of going on into a body.
  parser.eager(false);
  // The whole head goes in at once. One without its closing blank line would come back with an
  // error asking for more bytes, so each head fed here ends in CRLF CRLF.
  std::size_t used = parser.put(boost::asio::buffer(bytes), parsed->error);
  (void)used;
  parsed->headDone = parser.is_header_done();
  return parsed;
}

// Checks that nothing between the connection and the handlers decodes or rewrites what the client
// sent.
TEST(RequestParserTest, TargetAndHeaderValuesArriveAsSent) {
  // Percent signs, plus signs and bytes beyond ASCII reach the handlers
  // untouched; only the blanks around a value go.
  const std::string sent = "a%2Fb+%41%zz";
  // `%41` would turn into `A` if anything decoded it, and `%zz` is no valid escape at all, so
  // either decoding or rejecting escapes would show. The path's value also contains a plus sign,
  // which form decoding would make a blank.
  auto parsed = parseHead("GET /files/" + sent + "?q=%20 HTTP/1.1\r\nKey: " + sent +
                          "\r\nDefault-Path:   ~/\xc3\xa9t\xc3\xa9 x\t \r\nAuthorization:\r\n\r\n");
  ASSERT_FALSE(parsed->error) << parsed->error.message();
  ASSERT_TRUE(parsed->headDone);
  const server::Request& request = parsed->request;
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/files/" + sent + "?q=%20");
  // Sent as `Key` and asked for as `key`: the lookup ignores case.
  EXPECT_EQ(request.header("key"), sent);
  // The blank before `x` belongs to the value and stays; the blanks ahead of `~` and the tab and
  // blank at the end are dropped.
  EXPECT_EQ(request.header("Default-Path"), "~/\xc3\xa9t\xc3\xa9 x");
  // A header sent without a value is present and empty, which differs from one that was not sent:
  // that one gives nullopt.
  EXPECT_EQ(request.header("Authorization"), "");
  EXPECT_EQ(request.header("Missing"), std::nullopt);
}

// The refusals made by the parser itself, seen as its error code, next to inputs just inside the
// limits that must still pass.
TEST(RequestParserTest, ControlBytesAndOversizedHeadsAreRefused) {
  // The loop includes the limit itself, so these fields alone are one more than allowed, even
  // before Host is counted.
  std::string manyFields;
  for (std::size_t i = 0; i <= server::kMaxHeaderFields; ++i)
    manyFields += "X-" + std::to_string(i) + ": 1\r\n";
  // Starting from 1 leaves one field fewer than the limit; the Host line in the case below then
  // brings the head to exactly the limit.
  std::string hundred;
  for (std::size_t i = 1; i < server::kMaxHeaderFields; ++i) hundred += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string name;
    std::string head;
    std::optional<http::error> error;  // nullopt: accepted
  };
  // The NUL case gives its length, 28, because a string built from the bare literal would end at
  // the NUL. The size cases lie on both sides of 64 KiB (65536): a value of 65 * 1024 = 66560
  // bytes is too long, while a target of 61440 bytes plus the rest of its request line still fits.
  // Too many fields and too many bytes give the same error.
  const Case cases[] = {
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nKey: a\0b\r\n\r\n", 28), http::error::bad_value},
      {"escape in a value", "GET / HTTP/1.1\r\nKey: a\x1b[2Jb\r\n\r\n", http::error::bad_value},
      {"CR alone in a value", "GET / HTTP/1.1\r\nKey: a\rb\r\n\r\n", http::error::bad_line_ending},
      {"DEL in a value", "GET / HTTP/1.1\r\nKey: a\x7f\r\n\r\n", http::error::bad_value},
      {"tab inside a value", "GET / HTTP/1.1\r\nKey: a\tb\r\n\r\n", std::nullopt},
      {"a hundred fields", "GET / HTTP/1.1\r\nHost: x\r\n" + hundred + "\r\n", std::nullopt},
      {"a hundred and one fields", "GET / HTTP/1.1\r\nHost: x\r\n" + manyFields + "\r\n",
       http::error::header_limit},
      {"a head over 64 KiB", "GET / HTTP/1.1\r\nX: " + std::string(65 * 1024, 'x') + "\r\n\r\n",
       http::error::header_limit},
      {"a target near 64 KiB", "GET /" + std::string(60 * 1024, 't') + " HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parseHead(c.head);
    if (c.error) {
      EXPECT_EQ(parsed->error, *c.error) << parsed->error.message();
    } else {
      EXPECT_FALSE(parsed->error) << parsed->error.message();
      // No error is not enough by itself: the header must also have been read to its end.
      EXPECT_TRUE(parsed->headDone);
    }
  }
}

// One head and the answer it should get before any of its body is read.
struct HeadCase {
  std::string name;
  std::string head;  // request line and header lines, CRLF CRLF included
  int status;        // 0: the body is read and the request served
  std::string sentence;
};

// Runs parser, route lookup and refusalOfHead in turn, with no body ever supplied.
TEST(HeadChecksTest, RefusalsComeFromTheHeadAlone) {
  // The 1000 here is the limit passed to refusalOfHead below; the two must change together.
  const std::string sizeSentence = "The file is too large: this service accepts at most 1000 bytes.";
  // Limits are tested on both sides: 1000 bytes pass and 1001 do not. JSON bodies have their own
  // limit, so 65536 bytes pass although the limits passed in are 1000. `GZIP` and `100-Continue`
  // are spelled so that a comparison minding case would fail.
  const HeadCase cases[] = {
      {"a plain GET", "GET /files HTTP/1.1\r\n\r\n", 0, ""},
      {"an upload within the limit", "PUT /files/k HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 0, ""},
      {"an upload over the limit", "PUT /files/k HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", 413,
       sizeSentence},
      {"a new file over the limit", "POST /files HTTP/1.1\r\nContent-Length: 5000\r\n\r\n", 413,
       sizeSentence},
      {"JSON over 64 KiB", "POST /tokens HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", 413,
       server::message::kJsonTooLarge},
      {"JSON of 64 KiB", "POST /tokens HTTP/1.1\r\nContent-Length: 65536\r\n\r\n", 0, ""},
      {"no length", "PUT /files/k HTTP/1.1\r\n\r\n", 411, server::message::kLengthRequired},
      {"chunked", "PUT /files/k HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411,
       server::message::kLengthRequired},
      {"gzip", "PUT /files/k HTTP/1.1\r\nContent-Length: 10\r\nContent-Encoding: gzip\r\n\r\n", 415,
       server::message::kEncodedBody},
      {"gzip to a route without a login",
       "POST /accounts HTTP/1.1\r\nContent-Length: 10\r\nContent-Encoding: GZIP\r\n\r\n", 415,
       server::message::kEncodedBody},
      {"identity", "PUT /files/k HTTP/1.1\r\nContent-Length: 10\r\nContent-Encoding: identity\r\n\r\n", 0,
       ""},
      {"Expect: 100-continue", "PUT /files/k HTTP/1.1\r\nContent-Length: 10\r\nExpect: 100-Continue\r\n\r\n",
       0, ""},
      {"another expectation", "PUT /files/k HTTP/1.1\r\nContent-Length: 10\r\nExpect: 200-ok\r\n\r\n", 417,
       server::message::kUnknownExpectation},
      {"no such request", "PATCH /files HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 404,
       server::message::kNoSuchRequest},
      {"a Range is ignored", "GET /files/k HTTP/1.1\r\nRange: bytes=0-,0-,0-\r\n\r\n", 0, ""},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.name);
    server::Request request;
    server::RequestParser parser(request);
    boost::beast::error_code error;
    parser.put(boost::asio::buffer(c.head), error);
    // These heads are all well formed to the parser, so a refusal further down can only come from
    // refusalOfHead.
    ASSERT_FALSE(error) << error.message();
    // Beast allows this call only once the header is complete, which the assertion above ensures.
    // It is empty when no Content-Length was sent, and that has to stay distinct from a length of
    // 0.
    auto length = parser.content_length();
    server::HeadFacts facts{request, server::findRoute(request.method, request.target),
                            length ? std::optional<std::uint64_t>(*length) : std::nullopt, parser.chunked()};
    auto refused = server::refusalOfHead(facts, {1000, 1000});
    if (c.status == 0) {
      EXPECT_FALSE(refused) << refused->body;
    } else {
      // Must end the test on failure, since the lines after it read the reply.
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->status, c.status);
      EXPECT_EQ(refused->body, c.sentence);
    }
  }
}

// Covers the matching rules: the query is left out of the match, the method's case counts, and a
// longer word such as `/filesx` is not taken for `/files`.
TEST(RoutesTest, EachRequestOfTheProtocolHasItsRoute) {
  struct Case {
    std::string method, target;
    bool found;
    // Compared only when a route is found, so the cases without one leave it at the default.
    server::BodyKind body = server::BodyKind::text;
  };
  const Case cases[] = {
      {"POST", "/files", true, server::BodyKind::file},
      {"PUT", "/files/a%2Fb", true, server::BodyKind::file},
      {"GET", "/files/", true},
      {"GET", "/files?x=1", true},
      {"DELETE", "/tokens/others", true},
      {"POST", "/accounts/password/tokens", true},
      {"GET", "/accounts", false},
      {"PUT", "/files", false},
      {"GET", "/filesx", false},
      {"get", "/files", false},
      {"POST", "/tokens/all", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const server::Route* route = server::findRoute(c.method, c.target);
    EXPECT_EQ(route != nullptr, c.found);
    if (route) {
      EXPECT_EQ(route->body, c.body);
    }
  }
}

}  // namespace
