#include "server/http/http_answer.hpp"

#include "server/http/reply.hpp"

namespace server {

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Entity";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return status < 400 ? "OK" : status < 500 ? "Bad Request" : "Internal Server Error";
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
