#include "platform/https.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <new>

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include "platform/ascii.hpp"
#include "platform/progress.hpp"
#include "platform/reason_phrase.hpp"

namespace https {
namespace {

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using StringList = std::unique_ptr<curl_slist, ListDeleter>;

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

// "GET" -> "Get": the form in which transport errors name the method.
std::string methodWord(std::string_view method) {
  std::string word(method);
  for (std::size_t i = 0; i < word.size(); ++i) word[i] = i == 0 ? asciiUpper(word[i]) : asciiLower(word[i]);
  return word;
}

// The reason a request must not go out, or none.
std::optional<std::string> unsendableReason(const Request& request) {
  for (const auto& [name, value] : request.headers) {
    if (!isHttpToken(name)) return "invalid header field name \"" + name + "\"";
    if (!isHttpHeaderValue(value)) return "invalid header field value for \"" + name + "\"";
  }
  return std::nullopt;
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return equalsIgnoringAsciiCase(header.first, name); });
}

// The request's headers in libcurl's syntax, and the deletion of the two that
// libcurl would add by itself to a request with a body.
StringList headerLines(const HeaderList& headers) {
  curl_slist* list = nullptr;
  auto append = [&](const std::string& line) {
    curl_slist* longer = curl_slist_append(list, line.c_str());
    if (!longer) return false;
    list = longer;
    return true;
  };
  bool complete = true;
  for (const auto& [name, value] : headers) {
    // "Name:" with nothing but blanks after it would delete the header;
    // "Name;" sends it empty, which is what the receiver makes of blanks.
    bool blank = trimHttpBlanks(value).empty();
    complete = complete && append(blank ? name + ";" : name + ": " + value);
  }
  if (!hasHeader(headers, "Content-Type")) complete = complete && append("Content-Type:");
  if (!hasHeader(headers, "Expect")) complete = complete && append("Expect:");
  StringList result(list);
  if (!complete) return nullptr;
  return result;
}

// Watches the TLS handshake of each connection a request makes: libcurl's
// connect time-out covers the TCP connect and the handshake together, and it
// has no limit of the handshake's own, nor a moment at which it tells that
// the TCP connect is done. So the sockets are opened here, and a connected
// one whose connection is not ready for its request yet is in its handshake.
// A kept-alive connection that a request reuses has no handshake to watch.
struct HandshakeWatch {
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds limit{};
  std::vector<curl_socket_t> sockets;  // opened for this request, still open
  bool established = false;            // that connection is ready for its request
  std::optional<Clock::time_point> handshakeSince;
  bool timedOut = false;
};

// A libcurl handle and what its socket callbacks reach. libcurl keeps the
// callback of the transfer that opened a connection, and closes a kept-alive
// connection in a later transfer or when the handle goes: so they reach this,
// which outlives the handle, and not one request's exchange.
struct Channel {
  HandshakeWatch* watch = nullptr;  // of the request under way, if any
  EasyHandle handle;                // last: cleaned up before the members above go
};

// What the callbacks collect while the transfer runs.
struct Exchange {
  std::string statusLine;  // of the latest response head
  HeaderList headers;      // of the latest response head
  bool headEnded = false;
  std::string body;
  HandshakeWatch handshake;
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;
  // An upload read while it is sent, and how far it has been read.
  const BodySource* source = nullptr;
  std::uint64_t sourceOffset = 0;
  ProgressMeter* meter = nullptr;
};

// One allocation for a body whose length the head announces: a large pull
// then holds one copy of the file, not the two or three that growing the
// buffer step by step would need at its peak.
void reserveForBody(Exchange& exchange) {
  for (const auto& [name, value] : exchange.headers) {
    if (!equalsIgnoringAsciiCase(name, "Content-Length")) continue;
    unsigned long long length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (error == std::errc() && end == value.data() + value.size() && length <= exchange.body.max_size()) {
      exchange.body.reserve(static_cast<size_t>(length));
    }
    return;
  }
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  std::string_view line(data, size * count);
  try {
    // Every response of a redirect chain and every 1xx has its own head;
    // only the last one describes the answer.
    if (line.starts_with("HTTP/")) {
      exchange.statusLine = std::string(trimLineEnd(line));
      exchange.headers.clear();
      exchange.headEnded = false;
      return size * count;
    }
    std::string_view content = trimLineEnd(line);
    if (content.empty()) {
      exchange.headEnded = true;
      if (!exchange.sink || !*exchange.sink) reserveForBody(exchange);
      return size * count;
    }
    if (exchange.headEnded) return size * count;  // a trailer, not part of the head
    if ((content.front() == ' ' || content.front() == '\t') && !exchange.headers.empty()) {
      // An obsolete folded line continues the previous value.
      std::string& value = exchange.headers.back().second;
      value += " ";
      value += trimHttpBlanks(content);
      return size * count;
    }
    std::size_t colon = content.find(':');
    if (colon == std::string_view::npos) return size * count;
    exchange.headers.emplace_back(std::string(content.substr(0, colon)),
                                  std::string(trimHttpBlanks(content.substr(colon + 1))));
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with an error
  }
  return size * count;
}

// Called before each request of a redirect chain goes out: what came back
// for an earlier one (or a proxy's CONNECT) no longer describes the answer.
int onRequestStart(void* context, char*, char*, int, int) {
  auto& exchange = *static_cast<Exchange*>(context);
  exchange.handshake.established = true;
  exchange.handshake.handshakeSince.reset();
  exchange.statusLine.clear();
  exchange.headers.clear();
  exchange.headEnded = false;
  exchange.body.clear();
  return CURL_PREREQFUNC_OK;
}

// Whether the transfer broke off while the answer's body was coming.
bool endsInTheBody(CURLcode code, const Exchange& exchange) {
  bool lostConnection = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_HTTP2 ||
                        code == CURLE_HTTP2_STREAM;
  return lostConnection && exchange.headEnded;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  try {
    if (exchange.sink && *exchange.sink) {
      long status = 0;
      curl_easy_getinfo(exchange.handle, CURLINFO_RESPONSE_CODE, &status);
      if (status == 200) return (*exchange.sink)(std::string_view(data, size * count)) ? size * count : 0;
    }
    exchange.body.append(data, size * count);
  } catch (const std::bad_alloc&) {
    return 0;  // libcurl ends the transfer with an error
  }
  return size * count;
}

size_t onUploadRead(char* into, size_t size, size_t count, void* context) {
  auto& exchange = *static_cast<Exchange*>(context);
  const BodySource& source = *exchange.source;
  if (exchange.sourceOffset >= source.length) return 0;
  std::optional<std::size_t> got = source.read(exchange.sourceOffset, into, size * count);
  if (!got || *got == 0 || *got > size * count) return CURL_READFUNC_ABORT;
  exchange.sourceOffset += *got;
  return *got;
}

// A redirect sends the body again from its start.
int onUploadSeek(void* context, curl_off_t offset, int origin) {
  auto& exchange = *static_cast<Exchange*>(context);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  exchange.sourceOffset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

// A new connection is being made (the first, or one for a redirect).
curl_socket_t onOpenSocket(void* context, curlsocktype, curl_sockaddr* address) {
  HandshakeWatch* watch = static_cast<Channel*>(context)->watch;
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0 || !watch) return fd < 0 ? CURL_SOCKET_BAD : fd;
  watch->sockets.push_back(fd);
  watch->established = false;
  watch->handshakeSince.reset();
  return fd;
}

int onCloseSocket(void* context, curl_socket_t fd) {
  if (HandshakeWatch* watch = static_cast<Channel*>(context)->watch) {
    auto& sockets = watch->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), fd), sockets.end());
  }
  return ::close(fd);
}

bool isConnected(curl_socket_t fd) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0;
}

// Called at least once a second while the transfer runs, also while it
// waits for a silent peer.
int onProgress(void* context, curl_off_t downloadTotal, curl_off_t downloaded, curl_off_t uploadTotal,
               curl_off_t uploaded) {
  Exchange& exchange = *static_cast<Exchange*>(context);
  if (exchange.meter) {
    bool sending = uploadTotal > 0 && uploaded < uploadTotal;
    curl_off_t done = sending ? uploaded : downloaded;
    curl_off_t total = sending ? uploadTotal : downloadTotal;
    if (done > 0) {
      exchange.meter->update(static_cast<std::uint64_t>(done), static_cast<std::uint64_t>(total), sending);
    }
  }
  HandshakeWatch& watch = exchange.handshake;
  if (watch.established) return 0;
  auto now = HandshakeWatch::Clock::now();
  if (!watch.handshakeSince) {
    if (std::none_of(watch.sockets.begin(), watch.sockets.end(), isConnected)) return 0;
    watch.handshakeSince = now;
  }
  if (now - *watch.handshakeSince < watch.limit) return 0;
  watch.timedOut = true;
  return 1;  // libcurl ends the transfer
}

bool initializeLibcurl() {
  static const bool initialized = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return initialized;
}

// Eight hex digits, a dot and a number: "5ad8a5d6.0".
bool isSubjectHashName(std::string_view name) {
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  return name.size() > 9 && name[8] == '.' && std::all_of(name.begin(), name.begin() + 8, isHex) &&
         std::all_of(name.begin() + 9, name.end(), isDigit);
}

const char* nonEmptyEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

constexpr long kTransferBufferSize = 256 * 1024;

// The key-exchange groups offered, in order of preference.
constexpr const char* kKeyExchangeGroups = "X25519:P-256:P-384";

// Sets every option; the first one that libcurl refuses is the result.
CURLcode configure(CURL* handle, const Request& request, const TrustSources& trust, curl_slist* headers,
                   Exchange& exchange, Channel& channel, char* errorBuffer) {
  CURLcode result = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (result == CURLE_OK) result = curl_easy_setopt(handle, option, value);
  };
  set(CURLOPT_ERRORBUFFER, errorBuffer);
  set(CURLOPT_URL, request.url.c_str());
  // Keys are percent-encoded into the path; "/../" must reach the service as sent.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, 10L);  // libcurl 7.88 has no limit by default
  set(CURLOPT_CONNECTTIMEOUT, 30L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // Named, not left to the system's OpenSSL configuration, which may offer
  // P-384 first: X25519 costs a fraction of its time per connection.
  set(CURLOPT_SSL_EC_CURVES, kKeyExchangeGroups);
  // libcurl does not read SSL_CERT_FILE and SSL_CERT_DIR by itself;
  // OpenSSL-based tools do.
  if (trust.withoutFile) set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  if (trust.file) set(CURLOPT_CAINFO, trust.file->c_str());
  if (trust.directory) set(CURLOPT_CAPATH, trust.directory->c_str());
  set(CURLOPT_HTTPHEADER, headers);
  bool sendsBody = request.body || request.bodySource || request.method == "POST" || request.method == "PUT";
  if (request.bodySource) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.bodySource->length));
    set(CURLOPT_READFUNCTION, onUploadRead);
    set(CURLOPT_READDATA, static_cast<void*>(&exchange));
    set(CURLOPT_SEEKFUNCTION, onUploadSeek);
    set(CURLOPT_SEEKDATA, static_cast<void*>(&exchange));
    if (request.method != "POST") set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  } else if (sendsBody) {
    // Points at the caller's buffer: no copy of a large upload. A POST or
    // PUT without a body still says "Content-Length: 0".
    static const char kEmpty[] = "";
    const char* data = request.body ? request.body->data() : kEmpty;
    curl_off_t size = request.body ? static_cast<curl_off_t>(request.body->size()) : 0;
    set(CURLOPT_POSTFIELDSIZE_LARGE, size);
    set(CURLOPT_POSTFIELDS, data);
    // On a 301, 302 or 303 libcurl turns a POST into a GET, but sends any
    // other method on with its body dropped: a PUT that would store an empty
    // file. Such a method keeps its body on every redirect instead.
    if (request.method != "POST") set(CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  if (request.method == "HEAD") set(CURLOPT_NOBODY, 1L);
  if (request.method != "GET" && request.method != "POST" && request.method != "HEAD") {
    set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method == "GET" && sendsBody) set(CURLOPT_CUSTOMREQUEST, "GET");
  set(CURLOPT_PREREQFUNCTION, onRequestStart);
  set(CURLOPT_PREREQDATA, static_cast<void*>(&exchange));
  set(CURLOPT_HEADERFUNCTION, onHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&exchange));
  set(CURLOPT_WRITEFUNCTION, onBody);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&exchange));
  // Fewer, larger reads and writes for large files.
  set(CURLOPT_BUFFERSIZE, kTransferBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferSize);
  set(CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(&channel));
  set(CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(&channel));
  set(CURLOPT_XFERINFOFUNCTION, onProgress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(&exchange));
  set(CURLOPT_NOPROGRESS, 0L);
  return result;
}

std::string transportCause(CURLcode code, const char* errorBuffer) {
  std::string_view words = trimLineEnd(errorBuffer);
  if (words.empty()) return curl_easy_strerror(code);
  return std::string(words);
}

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringAsciiCase(headerName, name)) return std::string(trimHttpBlanks(value));
  }
  return std::nullopt;
}

namespace {

// The length of the request's body, or nullopt when it has none.
std::optional<std::uint64_t> bodyLength(const Request& request) {
  if (request.bodySource) return request.bodySource->length;
  if (request.body) return request.body->size();
  return std::nullopt;
}

// Ends a transfer on its channel: every option goes back to its default, so
// that nothing the handle keeps (it closes kept-alive connections later)
// points into the request or its exchange. The connections stay.
struct TransferEnd {
  Channel& channel;
  ~TransferEnd() {
    curl_easy_reset(channel.handle.get());
    channel.watch = nullptr;
  }
};

// One attempt at the exchange on the channel's handle, over a connection it
// kept alive when one fits. `askFirst` sends "Expect: 100-continue", so
// that the body follows only once the service has taken the head.
// `refusedWhileSending` says that sending broke off before the whole body
// was out and no answer had been read.
Result<Response> sendOnce(Channel& channel, const Request& request, const std::string& prefix, bool askFirst,
                          bool& refusedWhileSending) {
  ProgressMeter meter;
  Exchange exchange;
  char errorBuffer[CURL_ERROR_SIZE] = "";
  HeaderList headerList = request.headers;
  if (askFirst) headerList.emplace_back("Expect", "100-continue");
  StringList headers = headerLines(headerList);
  if (!channel.handle || !headers) return Error{prefix + "out of memory"};
  CURL* handle = channel.handle.get();
  TransferEnd end{channel};
  channel.watch = &exchange.handshake;

  exchange.handshake.limit = request.handshakeTimeLimit;
  if (request.showProgress) exchange.meter = &meter;
  exchange.handle = handle;
  exchange.sink = &request.bodySink;
  if (request.bodySource) exchange.source = &*request.bodySource;
  // VORLY_CA_FILE is vorly's own: it leaves the trust of every other program alone.
  const char* vorlyFile = nonEmptyEnvironment("VORLY_CA_FILE");
  TrustSources trust = vorlyFile ? trustSources(vorlyFile, nullptr, request.systemCertificateDirectory,
                                                request.systemCertificateBundle)
                                 : trustSources(nonEmptyEnvironment("SSL_CERT_FILE"),
                                                nonEmptyEnvironment("SSL_CERT_DIR"),
                                                request.systemCertificateDirectory, request.systemCertificateBundle);
  CURLcode code = configure(handle, request, trust, headers.get(), exchange, channel, errorBuffer);
  if (code == CURLE_OK) code = curl_easy_perform(handle);
  // Off the terminal before anything else is written there.
  meter.erase();
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  // A failed answer whose body broke off is still that answer, with what
  // came of its body; a 200 is only an answer when it came whole. So is a
  // refusal that arrived before sending the body failed.
  bool failedAnswerCutShort = status > 200 && endsInTheBody(code, exchange);
  bool sendBroke = code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR;
  bool answeredBeforeSendBroke = sendBroke && status > 200 && !exchange.statusLine.empty();
  if (exchange.handshake.timedOut) return Error{prefix + "TLS handshake timed out"};
  if (code != CURLE_OK && !failedAnswerCutShort && !answeredBeforeSendBroke) {
    curl_off_t sent = 0;
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &sent);
    std::optional<std::uint64_t> length = bodyLength(request);
    refusedWhileSending =
        sendBroke && exchange.statusLine.empty() && length && static_cast<std::uint64_t>(sent) < *length;
    return Error{prefix + transportCause(code, errorBuffer)};
  }

  Response response;
  response.status = static_cast<int>(status);
  response.statusText = statusTextOf(exchange.statusLine, response.status);
  response.headers = std::move(exchange.headers);
  response.body = std::move(exchange.body);
  return response;
}

// The whole exchange on the channel, its handle made at the first.
Result<Response> sendOn(Channel& channel, const Request& request) {
  if (!isHttpToken(request.method)) return Error{"invalid method \"" + request.method + "\""};
  std::string prefix = methodWord(request.method) + " \"" + request.url + "\": ";
  if (auto reason = unsendableReason(request)) return Error{prefix + *reason};
  if (!initializeLibcurl()) return Error{prefix + "cannot initialise libcurl"};
  if (!channel.handle) channel.handle.reset(curl_easy_init());
  bool refusedWhileSending = false;
  Result<Response> sent = sendOnce(channel, request, prefix, false, refusedWhileSending);
  if (sent.ok() || !refusedWhileSending) return sent;
  // A service that refuses an upload from its head alone may close the
  // connection before its answer could be read. Asked first, it answers
  // before any of the body goes; the body cannot have been taken, since it
  // was not sent whole. When that brings no answer either, the first
  // failure stands.
  bool again = false;
  Result<Response> asked = sendOnce(channel, request, prefix, true, again);
  if (asked.ok()) return asked;
  return sent;
}

}  // namespace

struct Connection::State {
  Channel channel;
};

Connection::Connection() : state_(std::make_unique<State>()) {}

Connection::~Connection() = default;

Result<Response> Connection::send(const Request& request) { return sendOn(state_->channel, request); }

Result<Response> send(const Request& request) {
  // The handle goes, and its connection with it, once the answer is in.
  Channel channel;
  return sendOn(channel, request);
}

TrustSources trustSources(const char* certificateFile, const char* certificateDirectory,
                          const std::string& systemDirectory, const std::string& systemBundle) {
  TrustSources trust;
  if (certificateFile || certificateDirectory) {
    if (certificateFile) trust.file = certificateFile;
    if (certificateDirectory) trust.directory = certificateDirectory;
    return trust;
  }
  if (isHashedCertificateDirectory(systemDirectory)) {
    trust.directory = systemDirectory;
    trust.withoutFile = true;
    return trust;
  }
  trust.file = systemBundle;
  return trust;
}

bool isHashedCertificateDirectory(const std::string& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return false;
  bool hashed = false;
  while (const dirent* entry = ::readdir(listing)) {
    hashed = isSubjectHashName(entry->d_name);
    if (hashed) break;
  }
  ::closedir(listing);
  return hashed;
}

std::string statusTextOf(std::string_view statusLine, int status) {
  statusLine = trimLineEnd(statusLine);
  std::size_t space = statusLine.find(' ');
  if (statusLine.starts_with("HTTP/1.") && space != std::string_view::npos) {
    std::string_view rest = statusLine.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    return std::string(rest);
  }
  // HTTP/2 and later carry no reason phrase.
  return std::to_string(status) + " " + std::string(reasonPhrase(status));
}

std::string_view reasonPhrase(int status) { return standardReasonPhrase(status); }

}  // namespace https
