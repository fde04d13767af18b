#include "server/http/http_answer.hpp"

#include "server/http/reply.hpp"

namespace server {

std::string_view reasonPhrase(int status) {
  // RFC 9110, section 15, and the codes registered since (429, 431, 507).
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    // A code of no name here is named by its class, never by another code.
    default:
      return status < 200   ? "Informational"
             : status < 300 ? "Successful"
             : status < 400 ? "Redirection"
             : status < 500 ? "Client Error"
                            : "Server Error";
  }
}

std::uint64_t bodyLength(const Reply& reply) {
  return reply.content ? reply.content->size() : reply.body.size();
}

namespace {

// A line break in a value would end the header line and start one of the
// value's own; none can come from a request, but nothing here relies on it.
void appendField(std::string& head, std::string_view name, std::string_view value) {
  head += name;
  head += ": ";
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') head += c;
  }
  head += "\r\n";
}

}  // namespace

std::string answerHead(const Reply& reply, bool closing) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " ";
  head += reasonPhrase(reply.status);
  head += "\r\n";
  for (const auto& [name, value] : reply.headers) appendField(head, name, value);
  appendField(head, "Content-Type", reply.contentType);
  appendField(head, "Content-Length", std::to_string(bodyLength(reply)));
  if (closing) appendField(head, "Connection", "close");
  head += "\r\n";
  return head;
}

Reply busy() {
  Reply reply = refusal(503, message::kBusy);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

}  // namespace server
