#include "server/routes.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>

#include "server/accounts.hpp"
#include "server/files.hpp"
#include "server/head_limit.hpp"
#include "server/reply.hpp"
#include "server/target.hpp"
#include "server/versions.hpp"

// Debian's cpp-httplib 0.11.4 percent-decodes every request header value
// (and the path) with this function before a handler sees them, so a key
// "a%2Fb" in the Key header would arrive as "a/b". Defining it here takes its
// place in the library (the library calls it through its PLT), and leaves
// every value as it came. The path is decoded by keyOfTarget instead.
// Whether the library in use really calls this one is checked when the
// service starts (checkRequestsKeptAsSent), not assumed.
namespace httplib::detail {
std::string decode_url(const std::string& s, bool) { return s; }
}  // namespace httplib::detail

namespace server {
namespace {

std::optional<std::string> header(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

void write(httplib::Response& response, Reply reply) {
  response.status = reply.status;
  for (auto& [name, value] : reply.headers) response.set_header(name, value);
  response.set_header("Content-Type", reply.contentType);
  response.body = std::move(reply.body);
}

using PlainHandler = Reply (*)(Context&, const httplib::Request&);
httplib::Server::Handler withoutSession(Context& context, PlainHandler handle) {
  return [&context, handle](const httplib::Request& request, httplib::Response& response) {
    write(response, handle(context, request));
  };
}

// Handlers of requests that carry the access token get the session.
using SessionHandler = Reply (*)(Context&, const Session&, const httplib::Request&);
httplib::Server::Handler withSession(Context& context, SessionHandler handle) {
  return [&context, handle](const httplib::Request& request, httplib::Response& response) {
    auto session = authenticate(context, header(request, "Authorization"));
    if (auto* refused = std::get_if<Reply>(&session)) return write(response, std::move(*refused));
    write(response, handle(context, std::get<Session>(session), request));
  };
}

// The same, for requests on "/files/KEY".
using KeyHandler = Reply (*)(Context&, const Session&, const std::string&, const httplib::Request&);
httplib::Server::Handler withKey(Context& context, KeyHandler handle) {
  return [&context, handle](const httplib::Request& request, httplib::Response& response) {
    auto session = authenticate(context, header(request, "Authorization"));
    if (auto* refused = std::get_if<Reply>(&session)) return write(response, std::move(*refused));
    auto key = keyOfTarget(request.target);
    if (!key) return write(response, refusal(400, message::kKeyEncoding));
    write(response, handle(context, std::get<Session>(session), *key, request));
  };
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024, kGiB = 1024 * 1024 * 1024;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// The sentence of a 413 answer.
std::string tooLargeSentence(std::size_t maxUpload, bool forFile) {
  return std::string(forFile ? "The file is too large" : "The request is too large") +
         ": this service accepts at most " + sizeText(maxUpload) + ".";
}

// Fills in the sentence of answers that the library makes itself (no such
// route, a body over the limit, an unreadable request).
httplib::Server::HandlerResponse explainRefusal(const httplib::Request& request,
                                                httplib::Response& response, std::size_t maxUpload) {
  if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
  std::string sentence;
  switch (response.status) {
    case 400: sentence = message::kUnreadableRequest; break;
    case 404: sentence = message::kNoSuchRequest; break;
    case 413: sentence = tooLargeSentence(maxUpload, request.path.rfind("/files", 0) == 0); break;
    default: sentence = message::kRequestFailed; break;
  }
  response.set_content(sentence, "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

// What the head of a request says about its body.
enum class BodyLength { none, fits, tooLarge, unreadable, chunked };

BodyLength bodyLength(const httplib::Request& request, std::size_t maxUpload) {
  if (request.has_header("Transfer-Encoding")) return BodyLength::chunked;
  if (!request.has_header("Content-Length")) return BodyLength::none;
  if (request.get_header_value_count("Content-Length") != 1) return BodyLength::unreadable;
  std::string text = request.get_header_value("Content-Length");
  std::uint64_t length = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), length);
  if (failure != std::errc() || end != text.data() + text.size()) return BodyLength::unreadable;
  return length > maxUpload ? BodyLength::tooLarge : BodyLength::fits;
}

// The library reads a body before any handler runs, and takes one sent in
// chunks or without a length whole, past the upload limit; so those are
// refused from the head alone. A body over the limit it reads without
// keeping it and then answers 413: refused unread, the client (which sends
// no "Expect: 100-continue") would often see a reset connection instead.
httplib::Server::HandlerResponse checkBodyLength(const httplib::Request& request,
                                                 httplib::Response& response,
                                                 std::size_t maxUpload) {
  // The body is not part of the head, whose bound ends here.
  headIsRead();
  auto refuse = [&](int status, const char* sentence) {
    response.status = status;
    response.set_content(sentence, "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  };
  bool readsBody = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
  switch (bodyLength(request, maxUpload)) {
    case BodyLength::chunked: return refuse(411, message::kLengthRequired);
    case BodyLength::none:
      if (readsBody) return refuse(411, message::kLengthRequired);
      break;
    case BodyLength::unreadable: return refuse(400, message::kUnreadableRequest);
    case BodyLength::fits:
    case BodyLength::tooLarge: break;
  }
  return httplib::Server::HandlerResponse::Unhandled;
}

// A client that asks before it sends the body learns at once that it is too
// large, and sends nothing.
int answerExpectContinue(const httplib::Request& request, httplib::Response& response,
                         std::size_t maxUpload) {
  if (bodyLength(request, maxUpload) != BodyLength::tooLarge) return 100;
  response.status = 413;
  return 413;
}

void logAccess(const httplib::Request& request, const httplib::Response& response) {
  std::printf("%s %s %s %d\n", request.remote_addr.c_str(), request.method.c_str(),
              request.path.c_str(), response.status);
  std::fflush(stdout);
}

Reply postAccounts(Context& c, const httplib::Request& r) {
  return registerAccount(c, r.body, r.remote_addr);
}
Reply postTokens(Context& c, const httplib::Request& r) { return login(c, r.body, r.remote_addr); }
Reply postResetTokens(Context& c, const httplib::Request& r) {
  return requestPasswordReset(c, r.body, r.remote_addr);
}
Reply putResetTokens(Context& c, const httplib::Request& r) {
  return resetPassword(c, r.body, r.remote_addr);
}

Reply deleteToken(Context& c, const Session& s, const httplib::Request&) {
  return logout(c, s, LogoutScope::thisSession);
}
Reply deleteAllTokens(Context& c, const Session& s, const httplib::Request&) {
  return logout(c, s, LogoutScope::allSessions);
}
Reply deleteOtherTokens(Context& c, const Session& s, const httplib::Request&) {
  return logout(c, s, LogoutScope::otherSessions);
}
Reply putPassword(Context& c, const Session& s, const httplib::Request& r) {
  return changePassword(c, s, r.body, r.remote_addr);
}
Reply postFiles(Context& c, const Session& s, const httplib::Request& r) {
  return addFile(c, s, header(r, "Key"), header(r, "Default-Path").value_or(""), r.body,
                 header(r, "File-Mode"));
}
Reply getFiles(Context& c, const Session& s, const httplib::Request&) { return listFiles(c, s); }

Reply putFile(Context& c, const Session& s, const std::string& key, const httplib::Request& r) {
  return replaceFile(c, s, key, r.body, header(r, "If-Match"), header(r, "File-Mode"));
}
Reply getFile(Context& c, const Session& s, const std::string& key, const httplib::Request&) {
  return fetchFile(c, s, key);
}
Reply deleteFile(Context& c, const Session& s, const std::string& key, const httplib::Request&) {
  return removeFile(c, s, key);
}

// The requests on "/files/KEY/versions" and "/files/KEY/versions/N".
using VersionsHandler = Reply (*)(Context&, const Session&, const VersionsTarget&);
httplib::Server::Handler withVersionsTarget(Context& context, VersionsHandler handle) {
  return [&context, handle](const httplib::Request& request, httplib::Response& response) {
    auto session = authenticate(context, header(request, "Authorization"));
    if (auto* refused = std::get_if<Reply>(&session)) return write(response, std::move(*refused));
    auto target = versionsTargetOf(request.target);
    if (!target) return write(response, refusal(400, message::kKeyEncoding));
    write(response, handle(context, std::get<Session>(session), *target));
  };
}

Reply getVersions(Context& c, const Session& s, const VersionsTarget& t) {
  return listFileVersions(c, s, t.key);
}
Reply getVersion(Context& c, const Session& s, const VersionsTarget& t) {
  return fetchFileVersion(c, s, t.key, t.version);
}

// A request in memory, for the library to read as from a connection.
class TextStream : public httplib::Stream {
 public:
  explicit TextStream(std::string text) : text_(std::move(text)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* buffer, size_t size) override {
    size_t n = text_.copy(buffer, size, std::min(read_, text_.size()));
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  std::string text_;
  size_t read_ = 0;
};

// The library's own way of serving one request from a connection.
struct RequestReader : httplib::Server {
  using httplib::Server::process_request;
};

}  // namespace

Status checkRequestsKeptAsSent() {
  const std::string sent = "a%2Fb+%41%zz";
  std::optional<std::string> key, path;
  RequestReader reader;
  reader.Get(".*", [&](const httplib::Request& request, httplib::Response&) {
    key = request.get_header_value("Key");
    path = request.path;
  });
  TextStream stream("GET /files/" + sent + " HTTP/1.1\r\nKey: " + sent + "\r\n\r\n");
  bool closed = false;
  reader.process_request(stream, true, closed, nullptr);
  if (key == sent && path == "/files/" + sent) return std::nullopt;
  return Error{"the cpp-httplib library in use changes request headers before the service sees them, "
               "so keys holding \"%\" would change: vorly-server cannot run with this version of it"};
}

void installRoutes(httplib::Server& http, Context& context, std::size_t maxUpload, bool accessLog) {
  http.Post("/accounts", withoutSession(context, postAccounts));
  http.Post("/tokens", withoutSession(context, postTokens));
  http.Delete("/tokens", withSession(context, deleteToken));
  http.Delete("/tokens/all", withSession(context, deleteAllTokens));
  http.Delete("/tokens/others", withSession(context, deleteOtherTokens));
  http.Put("/accounts/password", withSession(context, putPassword));
  http.Post("/accounts/password/tokens", withoutSession(context, postResetTokens));
  http.Put("/accounts/password/tokens", withoutSession(context, putResetTokens));
  http.Post("/files", withSession(context, postFiles));
  http.Get("/files", withSession(context, getFiles));
  // The path is still percent-encoded here, so a "/" in it is never part of
  // the key; keyOfTarget and versionsTargetOf decode the key. Routes are
  // tried in this order.
  http.Get("/files/[^/]+/versions", withVersionsTarget(context, getVersions));
  http.Get("/files/[^/]+/versions/[^/]+", withVersionsTarget(context, getVersion));
  http.Put("/files/.*", withKey(context, putFile));
  http.Get("/files/.*", withKey(context, getFile));
  http.Delete("/files/.*", withKey(context, deleteFile));

  http.set_payload_max_length(maxUpload);
  // One request per connection: a body refused unread must not be taken for
  // the next request, and no idle connection holds one of the few threads
  // for seconds. The client makes a new connection for every request anyway.
  http.set_keep_alive_max_count(1);
  http.set_pre_routing_handler(httplib::Server::HandlerWithResponse(
      [maxUpload](const httplib::Request& request, httplib::Response& response) {
        return checkBodyLength(request, response, maxUpload);
      }));
  http.set_expect_100_continue_handler(
      [maxUpload](const httplib::Request& request, httplib::Response& response) {
        return answerExpectContinue(request, response, maxUpload);
      });
  http.set_error_handler(httplib::Server::HandlerWithResponse(
      [maxUpload](const httplib::Request& request, httplib::Response& response) {
        return explainRefusal(request, response, maxUpload);
      }));
  if (accessLog) http.set_logger(logAccess);
}

}  // namespace server
