#include "server/http/http_checks.hpp"

#include "platform/ascii.hpp"

namespace server {
namespace {

bool takesBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

}  // namespace

std::string fileTooLargeSentence(std::size_t largestFile) {
  return "The file is too large: this service accepts at most " + sizeText(largestFile) + ".";
}

std::string sizeText(std::size_t bytes) {
  constexpr std::size_t kKiB = 1024, kMiB = 1024 * 1024, kGiB = 1024 * 1024 * 1024;
  if (bytes % kGiB == 0) return std::to_string(bytes / kGiB) + " GiB";
  if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
  if (bytes % kKiB == 0) return std::to_string(bytes / kKiB) + " KiB";
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

bool expectsContinue(const Request& head) {
  auto expect = head.header("Expect");
  return expect && equalsIgnoringAsciiCase(*expect, "100-continue");
}

std::optional<Reply> refusalOfHead(const HeadFacts& facts, UploadLimit upload) {
  const Request& head = facts.head;
  // A body in chunks, or one without a length, would be read past every
  // limit, or taken for the next request.
  if (facts.chunked || head.header("Transfer-Encoding")) return refusal(411, message::kLengthRequired);
  if (!facts.contentLength && takesBody(head.method)) return refusal(411, message::kLengthRequired);
  if (head.header("Expect") && !expectsContinue(head)) return refusal(417, message::kUnknownExpectation);
  // Bodies are stored and read exactly as sent; decoding one would also
  // make its size unbounded.
  for (const auto& [name, value] : head.headers) {
    if (equalsIgnoringAsciiCase(name, "Content-Encoding") && !equalsIgnoringAsciiCase(value, "identity")) {
      return refusal(415, message::kEncodedBody);
    }
  }
  if (!facts.route) return refusal(404, message::kNoSuchRequest);
  std::uint64_t length = facts.contentLength.value_or(0);
  if (facts.route->body == BodyKind::text) {
    if (length > kMaxTextBody) return refusal(413, message::kJsonTooLarge);
  } else if (length > upload.body) {
    return refusal(413, fileTooLargeSentence(upload.file));
  }
  return std::nullopt;
}

}  // namespace server
