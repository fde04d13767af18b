// What the head of a request alone decides, before any body is read: bodies
// without a stated length, encodings and expectations the service does not
// take, requests it does not have, and bodies over their route's limit.
// Pure: the head in, a refusal or nothing out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "server/http/http_request.hpp"
#include "server/http/reply.hpp"
#include "server/http/route.hpp"

namespace server {

struct HeadFacts {
  const Request& head;                         // method, target and headers
  const Route* route;                          // null: no such request
  std::optional<std::uint64_t> contentLength;  // as Beast's parser read it
  bool chunked = false;
};

// The largest file, and the largest upload body taken for one: an encrypted
// file's is larger than the file. Bodies between the two are judged once in.
struct UploadLimit {
  std::size_t file{};
  std::size_t body{};
};

// The refusal to answer at once, after which the connection closes with its
// body unread; nullopt when the body may be read and the request served.
std::optional<Reply> refusalOfHead(const HeadFacts& facts, UploadLimit upload);

// The 413's sentence for a file over `largestFile` bytes.
std::string fileTooLargeSentence(std::size_t largestFile);

// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const Request& head);

// "1000 bytes", "64 KiB", "1 GiB": a limit as its sentence names it.
std::string sizeText(std::size_t bytes);

}  // namespace server
