/*
 * Builds HTTP/1.1 requests as text and turns the raw bytes of an answer back into status, headers
 * and body. parseWireAnswer needs the whole answer at once; it collects the headers first, as they
 * decide how the body is read: through unchunk when chunked, else cut to Content-Length, else all
 * that follows the head.
 */
#include "tests/support/http_wire.hpp"

#include <cstdlib>

#include "tests/support/http_fields.hpp"

namespace testing_support {
namespace {

// A chunked body decoded, or nothing when it is cut short.
std::optional<std::string> unchunk(const std::string& bytes) {
  std::string body;
  std::size_t at = 0;
  while (true) {
    std::size_t lineEnd = bytes.find("\r\n", at);
    if (lineEnd == std::string::npos) return std::nullopt;
    char* end = nullptr;
    unsigned long size = std::strtoul(bytes.c_str() + at, &end, 16);
    // No hexadecimal digit was read. Text after the digits is passed over, so "5;a=b" gives 5.
    if (end == bytes.c_str() + at) return std::nullopt;
    at = lineEnd + 2;
    if (size == 0) return body;
    // For "5\r\nhello\r\n0\r\n", `at` is 3 and 3 + 5 + 2 = 10 bytes must be there; `at` then moves
    // to 10, where the size 0 ends the body.
    if (bytes.size() < at + size + 2) return std::nullopt;
    body += bytes.substr(at, size);
    at += size + 2;
  }
}

}  // namespace

std::string wireRequest(const std::string& method, const std::string& target, const WireHeaders& headers,
                        const std::string& body) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return request + body;
}

std::optional<std::string> WireAnswer::header(const std::string& name) const {
  for (const auto& [headerName, value] : headers) {
    if (equalsIgnoringAsciiCase(headerName, name)) return value;
  }
  return std::nullopt;
}

std::optional<WireAnswer> parseWireAnswer(const std::string& bytes) {
  std::size_t headEnd = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.", 0) != 0 || headEnd == std::string::npos || bytes.size() < 12)
    return std::nullopt;
  WireAnswer answer;
  // "HTTP/1.1 " takes 9 characters, and the check for 12 bytes leaves room for three digits.
  answer.status = std::atoi(bytes.c_str() + 9);
  std::size_t lineStart = bytes.find("\r\n") + 2;
  // The last header line ends at headEnd, which moves lineStart to headEnd + 2 and stops the loop
  // before the blank line.
  while (lineStart < headEnd + 2) {
    std::size_t lineEnd = bytes.find("\r\n", lineStart);
    std::string line = bytes.substr(lineStart, lineEnd - lineStart);
    std::size_t colon = line.find(':');
    if (colon != std::string::npos)
      answer.headers.emplace_back(line.substr(0, colon), std::string(trimBlanks(line.substr(colon + 1))));
    lineStart = lineEnd + 2;
  }
  std::string rest = bytes.substr(headEnd + 4);
  std::optional<std::string> encoding = answer.header("Transfer-Encoding");
  if (encoding && equalsIgnoringAsciiCase(trimBlanks(*encoding), "chunked")) {
    std::optional<std::string> body = unchunk(rest);
    if (!body) return std::nullopt;
    answer.body = *body;
    return answer;
  }
  if (std::optional<std::string> length = answer.header("Content-Length")) {
    std::size_t size = std::strtoull(length->c_str(), nullptr, 10);
    if (rest.size() < size) return std::nullopt;
    // Bytes beyond the stated length are dropped, while too few mean an answer cut short.
    rest.resize(size);
  }
  answer.body = rest;
  return answer;
}

}  // namespace testing_support
