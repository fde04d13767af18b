// The HTTPS client on its own: status texts, refusals before sending, and
// what it puts on the wire for a request as given.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/https.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/in_process.hpp"
#include "tests/support/loopback_port.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RecordedRequest;

// The phrases of RFC 9110 (418 is unused there), and of the later registrations.
TEST(ReasonPhraseTest, GivesTheStandardPhrases) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  // A status without a phrase gives an empty one, whether it is unassigned (299), unused (418) or
  // no valid status at all (0, 999).
  const Case kCases[] = {
      {200, "OK"},          {201, "Created"},     {204, "No Content"},
      {302, "Found"},       {308, "Permanent Redirect"}, {404, "Not Found"},
      {412, "Precondition Failed"}, {413, "Content Too Large"}, {414, "URI Too Long"},
      {416, "Range Not Satisfiable"}, {418, ""}, {422, "Unprocessable Content"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {511, "Network Authentication Required"},
      {299, ""},            {0, ""},              {999, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(https::reasonPhrase(c.status), c.phrase) << c.status;
}

TEST(StatusTextTest, ComesFromTheStatusLineOverHttp1AndFromTheTableOverHttp2) {
  struct Case {
    std::string_view line;
    int status;
    std::string text;
  };
  // Over HTTP/1 the server's own words are kept, even a wrong phrase or blanks at the end; only
  // the line ending goes. HTTP/2 and HTTP/3 carry no phrase, so the table supplies it, and a
  // status it lacks leaves "599 " with the blank. An HTTP/1 line without a phrase stays "404",
  // with no blank and no help from the table.
  const Case kCases[] = {
      {"HTTP/1.1 404 Not Found\r\n", 404, "404 Not Found"},
      {"HTTP/1.1 404 Gone Fishing\r\n", 404, "404 Gone Fishing"},
      {"HTTP/1.0 200 OK", 200, "200 OK"},
      {"HTTP/1.1 404\r\n", 404, "404"},
      {"HTTP/1.1 500 Internal  Error  \r\n", 500, "500 Internal  Error  "},
      {"HTTP/2 404 \r\n", 404, "404 Not Found"},
      {"HTTP/2 201 \r\n", 201, "201 Created"},
      {"HTTP/3 599 \r\n", 599, "599 "},
  };
  for (const auto& c : kCases) EXPECT_EQ(https::statusTextOf(c.line, c.status), c.text) << c.line;
}

TEST(ResponseTest, HeaderGivesTheFirstValueByNameInAnyCase) {
  https::Response response;
  // The two spellings of one name show that the first value wins, and the blank and tab around it
  // that values are trimmed. An empty value is still a value, unlike a missing header.
  response.headers = {{"Default-Path", " ~/.vimrc\t"}, {"default-path", "second"}, {"Empty", ""}};
  EXPECT_EQ(response.header("default-PATH"), "~/.vimrc");
  EXPECT_EQ(response.header("Empty"), "");
  EXPECT_FALSE(response.header("Missing").has_value());
}

class HttpsClientTest : public ::testing::Test {
 protected:
  // Each test gets a service of its own, so the recorded requests are those of that test alone.
  void SetUp() override { testing_support::useServiceInProcess(service); }

  RecordedRequest onlyRequest() const { return testing_support::onlyRequest(service); }

  FakeService service;
};

TEST_F(HttpsClientTest, SendsTheGivenHeadersInOrderAndEmptyOnesPresent) {
  // A value of blanks alone is an empty value once the receiver drops the
  // white space around it; it must still arrive.
  auto sent = https::send({"GET", service.baseUrl() + "/h",
                           {{"X-B", "2"}, {"X-Empty", ""}, {"X-A", "1\tone"}, {"X-Blank", " \t "}}, {}});
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  RecordedRequest request = onlyRequest();
  // Only the X- headers are compared, since the client may add headers of its own, such as Host. A
  // vector keeps the order in which they arrived, which is part of what is tested.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : request.headers) {
    if (header.first.rfind("X-", 0) == 0) ours.push_back(header);
  }
  std::vector<std::pair<std::string, std::string>> expected = {
      {"X-B", "2"}, {"X-Empty", ""}, {"X-A", "1\tone"}, {"X-Blank", ""}};
  EXPECT_EQ(ours, expected);
  // A request without a body must not bring headers that speak of one.
  EXPECT_EQ(request.headerCount("Content-Type"), 0);
  EXPECT_EQ(request.headerCount("Expect"), 0);
  EXPECT_EQ(request.headerCount("Content-Length"), 0);
}

// Whatever the system's OpenSSL configuration puts first (P-384 on some):
// X25519 is the cheapest key exchange, and the service accepts it.
TEST_F(HttpsClientTest, OffersX25519First) {
  ASSERT_TRUE(https::send({"GET", service.baseUrl() + "/h", {}, {}}).ok());
  EXPECT_EQ(onlyRequest().keyExchangeGroup, "x25519");
}

TEST_F(HttpsClientTest, SendsEachMethodWithItsBody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    std::optional<std::string> contentLength;  // none: no such header
  };
  // No body and an empty body are different inputs. Without a body, GET and DELETE send no
  // Content-Length, while POST and PUT still say 0. The explicit length in "x\0y" keeps the zero
  // byte, at which the string would otherwise end, and shows that bodies are sent by length.
  const Case kCases[] = {
      {"GET", std::nullopt, std::nullopt},
      {"DELETE", std::nullopt, std::nullopt},
      {"POST", std::nullopt, "0"},
      {"PUT", std::nullopt, "0"},
      {"POST", std::string(), "0"},
      {"PUT", std::string("x\0y", 3), "3"},
      {"DELETE", std::string("gone"), "4"},
  };
  for (const auto& c : kCases) {
    auto sent = https::send({c.method, service.baseUrl() + "/m", {}, c.body});
    ASSERT_TRUE(sent.ok()) << sent.error().text;
  }
  auto requests = service.requests();
  // The loop below pairs requests with cases by index, so the counts must agree before any element
  // is read.
  ASSERT_EQ(requests.size(), std::size(kCases));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Case& c = kCases[i];
    EXPECT_EQ(requests[i].method, c.method);
    EXPECT_EQ(requests[i].header("Content-Length"), c.contentLength) << c.method;
    EXPECT_EQ(requests[i].body, c.body.value_or("")) << c.method;
    EXPECT_EQ(requests[i].headerCount("Content-Type"), 0) << c.method;
    // An Expect header would make the client wait for an interim answer before it sends the body.
    EXPECT_EQ(requests[i].headerCount("Expect"), 0) << c.method;
  }
}

TEST_F(HttpsClientTest, KeepsAGivenContentTypeAlone) {
  auto sent = https::send({"POST", service.baseUrl() + "/c", {{"Content-Type", "application/json"}}, "{}"});
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  RecordedRequest request = onlyRequest();
  // Counted as well as read, because a second Content-Type added by the client would not show in
  // the value alone.
  EXPECT_EQ(request.headerCount("Content-Type"), 1);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
}

TEST_F(HttpsClientTest, LeavesThePathAsSent) {
  // Resolving the dot segments would ask for /a/b%2F%2e%2E, and decoding the escapes would change
  // the name further. The target must arrive byte for byte.
  auto sent = https::send({"GET", service.baseUrl() + "/files/../a/./b%2F%2e%2E", {}, {}});
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_EQ(onlyRequest().target, "/files/../a/./b%2F%2e%2E");
}

TEST_F(HttpsClientTest, RefusesBadHeadersAndMethodsBeforeSending) {
  std::string url = service.baseUrl() + "/r";
  struct Case {
    https::Request request;
    std::string error;
  };
  // Header errors name the method with only its first letter large ("POST" gives "Post") and the
  // URL; method errors stand alone without it. The values with a line break, a zero byte or 0x7F
  // are refused whole, not cleaned up, since a line break would let a value start a header of its
  // own.
  const Case kCases[] = {
      {{"POST", url, {{"Bad Name", "x"}}, {}}, "Post \"" + url + "\": invalid header field name \"Bad Name\""},
      {{"GET", url, {{"", "x"}}, {}}, "Get \"" + url + "\": invalid header field name \"\""},
      {{"GET", url, {{"Key:", "x"}}, {}}, "Get \"" + url + "\": invalid header field name \"Key:\""},
      {{"PUT", url, {{"Key", "a\r\nX-Injected: 1"}}, {}}, "Put \"" + url + "\": invalid header field value for \"Key\""},
      {{"DELETE", url, {{"Key", std::string("a\0b", 3)}}, {}},
       "Delete \"" + url + "\": invalid header field value for \"Key\""},
      {{"GET", url, {{"Key", "\x7f"}}, {}}, "Get \"" + url + "\": invalid header field value for \"Key\""},
      {{"GE T", url, {}, {}}, "invalid method \"GE T\""},
      {{"", url, {}, {}}, "invalid method \"\""},
  };
  for (const auto& c : kCases) {
    auto sent = https::send(c.request);
    ASSERT_FALSE(sent.ok()) << c.error;
    EXPECT_EQ(sent.error().text, c.error);
  }
  // An error alone would not show that it came in time; the service must have seen no request
  // either.
  EXPECT_TRUE(service.requests().empty());
}

TEST(HttpsClientSchemeTest, SpeaksOnlyHttps) {
  testing_support::LoopbackPort listener(true);
  std::string url = "http://127.0.0.1:" + std::to_string(listener.port()) + "/files";
  auto sent = https::send({"GET", url, {}, {}});
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text.rfind("Get \"" + url + "\": ", 0), 0u) << sent.error().text;
  // The prefix adds 8 characters to the URL: five for the method, blank and opening quote, three
  // for the closing quote, colon and blank. Anything longer means that a reason follows.
  EXPECT_GT(sent.error().text.size(), url.size() + 8);
  // The refusal must come from the scheme, before a connection is opened, not from a failed
  // exchange with the listener.
  EXPECT_FALSE(listener.someoneConnected());
}

// A peer that takes the TCP connection and never answers the handshake.
TEST(HttpsHandshakeTest, ASilentPeerFailsWhenTheHandshakeTakesTooLong) {
  testing_support::LoopbackPort silent(true);
  std::string base = "https://127.0.0.1:" + std::to_string(silent.port());
  testing_support::useServiceInProcess(base, "");
  std::string url = base + "/files/k";
  https::Request request{"DELETE", url, {}, {}};
  // Short enough to keep the test quick; the error text below shows that this limit ended the
  // wait.
  request.handshakeTimeLimit = std::chrono::milliseconds(300);
  // A steady clock, so that a change of the system time cannot upset the two bounds below.
  auto started = std::chrono::steady_clock::now();
  auto sent = https::send(request);
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().text, "Delete \"" + url + "\": TLS handshake timed out");
  // Shows that the TCP connection was made, so the time went into the handshake and not into
  // connecting.
  EXPECT_TRUE(silent.someoneConnected());
  // A failure sooner than the limit would have some other cause.
  EXPECT_GE(waited, request.handshakeTimeLimit);
  EXPECT_LT(waited, std::chrono::seconds(25));  // well before the 30 s of the connect time-out
}

TEST(HttpsHandshakeTest, AHandshakeWithinTheLimitGoesThrough) {
  FakeService service;
  testing_support::useServiceInProcess(service);
  https::Request request{"GET", service.baseUrl() + "/quick", {}, {}};
  // Set explicitly and generously, so that the test covers a limit that is given but not reached,
  // even on a slow machine.
  request.handshakeTimeLimit = std::chrono::milliseconds(5000);
  auto sent = https::send(request);
  ASSERT_TRUE(sent.ok()) << sent.error().text;
  EXPECT_EQ(sent.value().status, 200);
}

TEST(TrustSourcesTest, TheEnvironmentFirstThenTheHashedDirectoryAloneThenTheBundle) {
  // A directory counts as hashed when it holds a name of eight hexadecimal digits, a dot and a
  // number; the README beside it does no harm. The other directory has three near misses: a wrong
  // extension, seven digits, and a letter that is not hexadecimal.
  testing_support::TempDir hashed, unhashed;
  testing_support::writeFile(hashed.path() + "/README", "x");
  testing_support::writeFile(hashed.path() + "/5ad8a5d6.0", "x");
  testing_support::writeFile(unhashed.path() + "/5ad8a5d6.pem", "x");
  testing_support::writeFile(unhashed.path() + "/5ad8a5d.0", "x");
  testing_support::writeFile(unhashed.path() + "/5ad8a5dz.0", "x");
  struct Case {
    const char* file;
    const char* directory;
    std::string systemDirectory;
    std::optional<std::string> trustedFile;
    std::optional<std::string> trustedDirectory;
    bool withoutFile;
  };
  // Either environment value is enough to leave the system's sources out, and the one not given
  // stays unset rather than being filled in. withoutFile is true only where the hashed system
  // directory is used alone. An unhashed directory and a missing one both lead to the bundle.
  const Case kCases[] = {
      {"/f.pem", nullptr, hashed.path(), "/f.pem", std::nullopt, false},
      {nullptr, "/d", hashed.path(), std::nullopt, "/d", false},
      {"/f.pem", "/d", hashed.path(), "/f.pem", "/d", false},
      {nullptr, nullptr, hashed.path(), std::nullopt, hashed.path(), true},
      {nullptr, nullptr, unhashed.path(), "/bundle.crt", std::nullopt, false},
      {nullptr, nullptr, hashed.path() + "/missing", "/bundle.crt", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    // The null pointers become "-" here, because a std::string must not be built from a null
    // pointer.
    SCOPED_TRACE(std::string(c.file ? c.file : "-") + " " + (c.directory ? c.directory : "-") + " " +
                 c.systemDirectory);
    https::TrustSources trust = https::trustSources(c.file, c.directory, c.systemDirectory, "/bundle.crt");
    EXPECT_EQ(trust.file, c.trustedFile);
    EXPECT_EQ(trust.directory, c.trustedDirectory);
    EXPECT_EQ(trust.withoutFile, c.withoutFile);
  }
}

// The certificate at `pemFile` placed in `directory` under its subject hash.
void placeUnderSubjectHash(const std::string& pemFile, const std::string& directory) {
  FILE* file = std::fopen(pemFile.c_str(), "r");
  // A fatal assertion only returns from this function, so the calling test goes on after it.
  ASSERT_NE(file, nullptr);
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  // Closed before the certificate is checked, so that the file is not left open when the parse
  // fails.
  std::fclose(file);
  ASSERT_NE(certificate, nullptr);
  char name[32];
  // OpenSSL finds a certificate in a directory by this file name: the subject hash as eight
  // hexadecimal digits, then a number that tells equal hashes apart, starting at 0. The padding
  // matters: a hash of 0x5ad8 must give "00005ad8.0".
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
  X509_free(certificate);
  testing_support::writeFile(directory + "/" + name, testing_support::readFile(pemFile));
}

// Without SSL_CERT_FILE and SSL_CERT_DIR the system's hashed directory alone
// decides: its issuer is trusted, another certificate is not, and the bundle
// counts only when the directory holds no hashed certificate.
TEST(HttpsTrustTest, TheSystemDirectoryAloneIsAsStrictAsTheBundle) {
  FakeService service;
  // Never contacted: it only lends a certificate that is valid in form but did not come from the
  // service under test.
  FakeService stranger;
  testing_support::useServiceInProcess(service.baseUrl(), "");
  testing_support::TempDir trusting, trustingAStranger, unhashed, bundles;
  placeUnderSubjectHash(service.certificateFile(), trusting.path());
  placeUnderSubjectHash(stranger.certificateFile(), trustingAStranger.path());
  const std::string serviceBundle = service.certificateFile();
  const std::string strangerBundle = stranger.certificateFile();
  struct Case {
    std::string name;
    std::string directory;
    std::string bundle;
    bool trusted;
  };
  // In the first two rows the directory and the bundle disagree, so the result shows which one
  // decided. The second is the strict one: the bundle would accept the service, yet the directory
  // must win. The last two have no hashed certificate, so the bundle decides both ways.
  const Case kCases[] = {
      {"its issuer in the directory", trusting.path(), strangerBundle, true},
      {"another certificate in the directory", trustingAStranger.path(), serviceBundle, false},
      {"no hashed directory, its issuer in the bundle", unhashed.path(), serviceBundle, true},
      {"no hashed directory, another bundle", unhashed.path(), strangerBundle, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    https::Request request{"GET", service.baseUrl() + "/t", {}, {}};
    // Set on the request itself, so the test does not depend on the certificates installed on the
    // machine.
    request.systemCertificateDirectory = c.directory;
    request.systemCertificateBundle = c.bundle;
    auto sent = https::send(request);
    EXPECT_EQ(sent.ok(), c.trusted) << (sent.ok() ? "" : sent.error().text);
    if (!c.trusted && !sent.ok()) {
      // A refused connection would also make the request fail; the text shows that the certificate
      // was the cause.
      EXPECT_NE(sent.error().text.find("SSL certificate problem"), std::string::npos) << sent.error().text;
    }
  }
  // One request for each of the two trusted rows: in the others the handshake fails, so no request
  // is sent.
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_TRUE(stranger.requests().empty());
}

// A redirected PUT must not arrive without its body (an empty file stored);
// it goes on whole, as on 307 and 308. A POST turns into a GET on 302.
TEST(HttpsRedirectTest, ARedirectedUploadKeepsItsBody) {
  struct Case {
    int status;
    std::string method;
    std::string followMethod;
    std::string followBody;
  };
  // PUT keeps its method and body on every status, 303 included. The two POST rows show the
  // contrast: 302 turns it into a GET without a body, 307 repeats it as it was.
  const Case kCases[] = {
      {301, "PUT", "PUT", "content"}, {302, "PUT", "PUT", "content"}, {303, "PUT", "PUT", "content"},
      {307, "PUT", "PUT", "content"}, {308, "PUT", "PUT", "content"},
      {302, "POST", "GET", ""},       {307, "POST", "POST", "content"},
  };
  for (const auto& c : kCases) {
    // A new service for each row, so that its record holds just the first request and the one that
    // followed.
    FakeService redirecting;
    testing_support::useServiceInProcess(redirecting);
    int status = c.status;
    redirecting.answerWith([status](const RecordedRequest& request) {
      // The Location is only a path, so the client must resolve it against the address it asked
      // first. Any target but /a gets a 200, which ends the chain after one step.
      if (request.target == "/a") return testing_support::ScriptedAnswer{status, "", {{"Location", "/b"}}, ""};
      return testing_support::ScriptedAnswer{200, "", {}, "stored"};
    });
    auto sent = https::send({c.method, redirecting.baseUrl() + "/a", {{"Content-Type", "text/plain"}}, "content"});
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ASSERT_TRUE(sent.ok()) << sent.error().text;
    auto requests = redirecting.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/b");
    EXPECT_EQ(requests[1].method, c.followMethod);
    EXPECT_EQ(requests[1].body, c.followBody);
    if (!c.followBody.empty()) {
      // The body "content" must be announced as 7 bytes again on the second request. The GET row
      // has no body to announce and is left out.
      EXPECT_EQ(requests[1].header("Content-Length"), std::to_string(c.followBody.size()));
    }
  }
}

}  // namespace
