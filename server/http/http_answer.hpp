// How a Reply goes on the wire: the status line and header lines before its
// body, written by the service itself so that every byte is known.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/reply.hpp"

namespace server {

// The reason phrase of the status line ("Not Found").
std::string_view reasonPhrase(int status);

// The length of the reply's body, in the spool or in memory.
std::uint64_t bodyLength(const Reply& reply);

// The status line and header lines, up to and including the empty line;
// with "Connection: close" when the connection ends after this answer.
std::string answerHead(const Reply& reply, bool closing);

// The interim answer that asks a client waiting with "Expect: 100-continue"
// for the body.
inline constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// The refusal when the service has no room for more work now.
Reply busy();

}  // namespace server
