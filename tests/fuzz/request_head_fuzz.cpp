// The head of an HTTP request as the service's transport reads it, on any
// bytes, in process and without a socket: the parser and the checks made
// from the head alone never fail on their own, a head read in two pieces is
// read as the same head read whole (or not at all either way), what reaches the handlers keeps the
// bounds on fields and bytes, and a head the checks let through has a route.
//
// The first input byte chooses where the rest is cut in two, as a network
// would deliver it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "server/http/http_checks.hpp"
#include "server/http/http_parser.hpp"
#include "server/http/http_request.hpp"
#include "server/service/routes.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

namespace http = boost::beast::http;

struct ReadHead {
  server::Request request;
  boost::beast::error_code error;
  bool done = false;
  std::size_t used = 0;  // bytes the head took
};

// Reads a head from `pieces`, given to the parser one after another as they
// would come from a connection: what a piece leaves unread is kept for the
// next.
ReadHead readHead(const std::string_view* pieces, std::size_t count) {
  ReadHead read;
  server::RequestParser parser(read.request);
  parser.eager(false);
  std::string pending;
  for (std::size_t i = 0; i < count && !read.done; ++i) {
    pending.append(pieces[i]);
    while (!pending.empty()) {
      boost::beast::error_code ec;
      std::size_t n = parser.put(boost::asio::buffer(pending.data(), pending.size()), ec);
      pending.erase(0, n);
      read.used += n;
      if (ec == http::error::need_more) break;
      if (ec) {
        read.error = ec;
        return read;
      }
      if (parser.is_header_done()) {
        read.done = true;
        break;
      }
      if (n == 0) break;
    }
  }
  return read;
}

std::string headText(const server::Request& request) {
  std::string text = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text;
}

bool hasControlByte(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

// Whether each word of a header value (between blanks) is in the bytes: a
// value folded over lines (obs-fold) arrives with its folds made blanks.
bool wordsAreIn(std::string_view value, std::string_view bytes) {
  while (!value.empty()) {
    std::size_t blank = value.find_first_of(" \t");
    std::string_view word = value.substr(0, blank);
    if (bytes.find(word) == std::string_view::npos) return false;
    if (blank == std::string_view::npos) break;
    value.remove_prefix(blank + 1);
  }
  return true;
}

void checkHead(std::string_view bytes, std::size_t cut) {
  const std::string_view whole[] = {bytes};
  const std::string_view halves[] = {bytes.substr(0, cut), bytes.substr(cut)};
  ReadHead once = readHead(whole, 1);
  ReadHead twice = readHead(halves, 2);

  // A head that is bad before it is whole may be refused at once or only
  // once more bytes come; a whole one is read alike either way.
  FUZZ_CHECK(once.done == twice.done, once.error.message() + " / " + twice.error.message());
  if (!once.done) return;
  FUZZ_CHECK(headText(once.request) == headText(twice.request),
             headText(once.request) + "---\n" + headText(twice.request));
  FUZZ_CHECK(once.used == twice.used, std::string(bytes));

  const server::Request& request = once.request;
  FUZZ_CHECK(once.used <= server::kMaxHeadBytes, std::to_string(once.used));
  FUZZ_CHECK(request.headers.size() <= server::kMaxHeaderFields, std::to_string(request.headers.size()));
  FUZZ_CHECK(!request.method.empty() && bytes.substr(0, request.method.size()) == request.method,
             request.method);
  FUZZ_CHECK(bytes.find(request.target) != std::string_view::npos, request.target);
  for (const auto& [name, value] : request.headers) {
    FUZZ_CHECK(!name.empty() && bytes.find(name) != std::string_view::npos, name);
    FUZZ_CHECK(!hasControlByte(value), value);
    FUZZ_CHECK(wordsAreIn(value, bytes), value);
    FUZZ_CHECK(value.empty() || (value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
                                 value.back() != '\t'),
               value);
    FUZZ_CHECK(request.header(name).has_value() && request.headerCount(name) >= 1, name);
  }

  // What decides from the head alone, for bodies of each kind.
  const server::Route* route = server::findRoute(request.method, request.target);
  for (bool chunked : {false, true}) {
    for (std::optional<std::uint64_t> length :
         {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(0),
          std::optional<std::uint64_t>(UINT64_MAX)}) {
      server::HeadFacts facts{request, route, length, chunked};
      auto refused = server::refusalOfHead(facts, {1024, 1024});
      if (!refused) {
        FUZZ_CHECK(route != nullptr, headText(request));
        FUZZ_CHECK(!chunked, headText(request));
        std::size_t limit = route->body == server::BodyKind::file ? 1024 : server::kMaxTextBody;
        FUZZ_CHECK(length.value_or(0) <= limit, headText(request));
      } else {
        FUZZ_CHECK(refused->status >= 400 && refused->status < 600, std::to_string(refused->status));
        FUZZ_CHECK(!refused->body.empty(), headText(request));
      }
    }
  }
  (void)server::expectsContinue(request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  checkHead(bytes, cut);
  return 0;
}
