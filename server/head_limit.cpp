#include "server/head_limit.hpp"

#include <cstdint>
#include <sys/socket.h>

namespace server {
namespace {

// Each connection keeps the bytes counted so far in its own slot, as a
// number in place of a pointer; a new connection starts at zero.
int countSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

constexpr std::uintptr_t kHeadRead = UINTPTR_MAX;

// The connection whose records this thread read last.
thread_local SSL* connectionHere = nullptr;

void countRecord(int sent, int, int contentType, const void* bytes, std::size_t length, SSL* ssl,
                 void*) {
  if (sent || contentType != SSL3_RT_HEADER || length < SSL3_RT_HEADER_LENGTH) return;
  const auto* header = static_cast<const unsigned char*>(bytes);
  if (header[0] != SSL3_RT_APPLICATION_DATA) return;
  connectionHere = ssl;
  auto counted = reinterpret_cast<std::uintptr_t>(SSL_get_ex_data(ssl, countSlot()));
  if (counted == kHeadRead) return;
  counted += static_cast<std::uintptr_t>(header[3]) << 8 | header[4];
  SSL_set_ex_data(ssl, countSlot(), reinterpret_cast<void*>(counted));
  // The library's next read finds the end of the stream: it answers 400
  // and closes, and drops what it had read.
  if (counted > kMaxHeadBytes) ::shutdown(SSL_get_fd(ssl), SHUT_RD);
}

}  // namespace

void limitRequestHeads(SSL_CTX* context) { SSL_CTX_set_msg_callback(context, countRecord); }

void headIsRead() {
  if (connectionHere) SSL_set_ex_data(connectionHere, countSlot(), reinterpret_cast<void*>(kHeadRead));
}

}  // namespace server
