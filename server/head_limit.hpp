// A bound on the head of each request (request line and headers). The HTTP
// library reads a header line, and any number of them, into memory however
// long they are; so the TLS records a connection sends are counted until its
// head is through, and a connection that sends too much is cut off.
#pragma once

#include <cstddef>

#include <openssl/ssl.h>

namespace server {

// Bytes of TLS records a connection may send before its head is through.
// A record holds at most 16 KiB, so the one that ends the head fits too.
inline constexpr std::size_t kMaxHeadBytes = 64 * 1024;

// Counts the records of every connection made with `context`.
void limitRequestHeads(SSL_CTX* context);

// Says that the head of the request on this thread has been read: its body
// has limits of its own. The library serves a connection on one thread.
void headIsRead();

}  // namespace server
