// The test harness itself: the fake service must record requests exactly as
// they come on the wire, and runVorly must run the binary as a user would.
// The fake is driven here by libcurl directly, not by the client's own layer,
// so that a fault in one cannot hide a fault in the other.
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/fake_service.hpp"
#include "tests/support/run_vorly.hpp"

namespace {

using testing_support::FakeService;
using testing_support::RecordedRequest;
using testing_support::ScriptedAnswer;

// libcurl hands data over in pieces of size * count bytes, and each call appends one piece to the
// string behind `into`. The same number must be returned, since libcurl takes a smaller one for a
// write error and ends the transfer.
size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// `code` tells only whether the transfer went through: CURLOPT_FAILONERROR is not set, so a 404
// still leaves CURLE_OK. The status has to be read from `head`, which begins with the status line.
struct RawAnswer {
  CURLcode code = CURLE_OK;
  std::string head;
  std::string body;
};

// A POST with the given header lines (libcurl syntax), trusting the fake.
RawAnswer rawPost(const FakeService& service, const std::string& target, const std::vector<std::string>& lines,
                  const std::string& body) {
  RawAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& line : lines) headers = curl_slist_append(headers, line.c_str());
  std::string url = service.baseUrl() + target;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Without this libcurl resolves dot segments itself, and the fake would not see the target as
  // the test wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_CAINFO, service.certificateFile().c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // The size is given outright because a body may hold a NUL byte; libcurl would otherwise measure
  // it with strlen and send "a\0b" as one byte.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // libcurl keeps this pointer and does not copy the bytes, so `body` must stay alive until the
  // transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.head);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  answer.code = curl_easy_perform(curl);
  // The transfer reads the header list in place, so it is freed only after curl_easy_perform has
  // returned.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

TEST(FakeServiceTest, RecordsTheRequestAsItCameOnTheWire) {
  FakeService service;
  // Eight bytes with a NUL and an empty line inside: a recorder that stopped at either would lose
  // the end of the body.
  std::string body("a\0b\r\n\r\nc", 8);
  // In libcurl's syntax a name with a semicolon sends the header with an empty value, and a name
  // with a bare colon removes the header libcurl would add by itself.
  RawAnswer answer = rawPost(service, "/files/a%2Fb%3F/%2E%2E",
                             {"Authorization;", "X-Second: two words ", "Content-Type:"}, body);
  ASSERT_EQ(answer.code, CURLE_OK);
  auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/files/a%2Fb%3F/%2E%2E");
  EXPECT_EQ(request.header("authorization"), "");
  EXPECT_EQ(request.header("X-Second"), "two words");
  EXPECT_EQ(request.headerCount("Content-Type"), 0);
  EXPECT_FALSE(request.header("Missing").has_value());
  EXPECT_EQ(request.body, body);
  EXPECT_NE(request.head.find("\r\nAuthorization:\r\n"), std::string::npos) << request.head;
  EXPECT_EQ(request.head.substr(request.head.size() - 4), "\r\n\r\n");
  // Header order as sent: Authorization before X-Second.
  auto position = [&](const std::string& name) {
    // A missing name gives the number of headers, an index past the last, so a lost Authorization
    // cannot pass for the earlier one.
    for (std::size_t i = 0; i < request.headers.size(); ++i) {
      if (request.headers[i].first == name) return i;
    }
    return request.headers.size();
  };
  EXPECT_LT(position("Authorization"), position("X-Second"));
}

TEST(FakeServiceTest, AnswersAsScripted) {
  FakeService service;
  RawAnswer plain = rawPost(service, "/", {}, "");
  // rfind with position 0 matches only at the very start, so this checks that the head begins with
  // the status line.
  EXPECT_EQ(plain.head.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << plain.head;
  EXPECT_EQ(plain.body, "");

  // An empty reason asks the fake for the standard phrase: "/custom" gets its own words, "/other"
  // gets "Not Found" for the same 404.
  service.answerWith([](const RecordedRequest& request) {
    return ScriptedAnswer{404, request.target == "/custom" ? "Gone Fishing" : "", {{"Default-Path", "~/x"}},
                          "no " + request.target};
  });
  RawAnswer custom = rawPost(service, "/custom", {}, "");
  EXPECT_EQ(custom.head.rfind("HTTP/1.1 404 Gone Fishing\r\n", 0), 0u) << custom.head;
  EXPECT_NE(custom.head.find("\r\nDefault-Path: ~/x\r\n"), std::string::npos);
  EXPECT_EQ(custom.body, "no /custom");
  RawAnswer standard = rawPost(service, "/other", {}, "");
  EXPECT_EQ(standard.head.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << standard.head;
  EXPECT_EQ(service.requests().size(), 3u);
}

TEST(FakeServiceTest, StopsWithAClientStillConnected) {
  // Held by pointer so that the service can be destroyed while the socket is still open.
  auto service = std::make_unique<FakeService>();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(service->port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::usleep(20000);  // lets the service accept it and wait for the handshake
  service.reset();  // must not hang
  ::close(fd);
}

TEST(RunVorlyTest, CapturesBothStreamsAndTheStatus) {
  testing_support::TempDir home;
  // Far more input than a pipe holds, to a command that never reads it.
  auto result = testing_support::runVorly({"help"}, {.home = home.path(), .input = std::string(4 << 20, 'y')});
  // 4 << 20 is 4,194,304 bytes. The command's own status and output must come back although most
  // of its input is never taken.
  EXPECT_EQ(result.status, 0);
  EXPECT_NE(result.out.find("vorly"), std::string::npos);
  EXPECT_EQ(result.err, "");

  auto unknown = testing_support::runVorly({"no-such-command"}, {.home = home.path()});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err, "");
}

TEST(TempDirTest, RemovesReadOnlyDirectories) {
  std::string path;
  {
    testing_support::TempDir dir;
    path = dir.path();
    ASSERT_EQ(::mkdir((path + "/locked").c_str(), 0700), 0);
    testing_support::writeFile(path + "/locked/file", std::string("\0\xff", 2));
    EXPECT_EQ(testing_support::readFile(path + "/locked/file"), std::string("\0\xff", 2));
    // Mode 0500 takes away the right to write, and without it an ordinary user cannot remove the
    // file inside; the destructor has to cope with that.
    ASSERT_EQ(::chmod((path + "/locked").c_str(), 0500), 0);
  }
  EXPECT_FALSE(testing_support::fileExists(path));
}

}  // namespace
