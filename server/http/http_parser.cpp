/*
 * Copies what Beast's parser reports into the caller's Request, and stops the parse by setting
 * `ec` when something cannot be taken. Beast reports the request line first, then each header
 * field, then the body in pieces. The body's destination must therefore be set between head and
 * body, or the first piece ends in an error.
 */
#include "server/http/http_parser.hpp"

#include <boost/beast/http/error.hpp>

#include "platform/ascii.hpp"

namespace server {
namespace {

namespace http = boost::beast::http;

}  // namespace

RequestParser::RequestParser(Request& request) : request_(request) {
  header_limit(static_cast<std::uint32_t>(kMaxHeadBytes));
  // Each route checks the declared length itself, before the body is read.
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  version_ = version;
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_version;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // Tested before the field is added: 100 fields pass, the 101st fails.
  if (request_.headers.size() == kMaxHeaderFields) {
    ec = http::error::header_limit;
    return;
  }
  if (!isHttpHeaderValue(std::string_view(value.data(), value.size()))) {
    ec = http::error::bad_value;
    return;
  }
  request_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (text_) {
    text_->append(body.data(), body.size());
    return body.size();
  }
  if (spool_) {
    bodyFailure_ = spool_->append(std::string_view(body.data(), body.size()));
    // The code only ends the read. The reason stays in bodyFailure_, which Connection::onBody
    // looks at before it considers any other cause.
    if (!bodyFailure_.ok()) ec = http::error::body_limit;
    return body.size();
  }
  ec = http::error::body_limit;
  return 0;
}

// Bodies in chunks are refused from the head; these never run for them.
void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code& ec) {
  ec = http::error::bad_chunk;
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view, error_code& ec) {
  ec = http::error::bad_chunk;
  return 0;
}

}  // namespace server
