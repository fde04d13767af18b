// The reader of a request's head and body, on Beast's HTTP/1.1 parser: it
// fills a Request with the method, the target and the header fields as sent,
// and hands the body, piece by piece, to where the route wants it (a text
// or a spool). Beyond Beast's own checks it refuses a head with too many
// fields (as too large) and a header value with a control byte (as bad),
// never cutting the value short.
#pragma once

#include <cstddef>

#include <boost/beast/http/basic_parser.hpp>

#include "platform/error.hpp"
#include "server/base/spool.hpp"
#include "server/http/http_request.hpp"

namespace server {

// The largest head (request line and header fields) and the most fields.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;
inline constexpr std::size_t kMaxHeaderFields = 100;

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  // Fills `request`, which must outlive the parser.
  explicit RequestParser(Request& request);

  // Where the body goes; before the body is read. Without one, a body is
  // refused.
  void bodyInto(std::string& text) { text_ = &text; }
  void bodyInto(Spool& spool) { spool_ = &spool; }

  // Why storing the body failed, when it did (reading then ends in an error).
  const Status& bodyFailure() const { return bodyFailure_; }

  // HTTP/1.1 or later; an HTTP/1.0 client gets one answer per connection.
  bool http11() const { return version_ >= 11; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::string* text_ = nullptr;
  Spool* spool_ = nullptr;
  Status bodyFailure_;
  int version_ = 11;
};

}  // namespace server
