#include "server/http/http_answer.hpp"

#include "platform/reason_phrase.hpp"
#include "server/http/reply.hpp"

namespace server {

std::string_view reasonPhrase(int status) {
  std::string_view phrase = standardReasonPhrase(status);
  if (!phrase.empty()) return phrase;
  // A code of no name is named by its class, never by another code.
  return status < 200   ? "Informational"
         : status < 300 ? "Successful"
         : status < 400 ? "Redirection"
         : status < 500 ? "Client Error"
                        : "Server Error";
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
  // A 304 has no body, and a length it gave would be the list's it stands for.
  if (reply.status != 304) {
    appendField(head, "Content-Type", reply.contentType);
    appendField(head, "Content-Length", std::to_string(bodyLength(reply)));
  }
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
