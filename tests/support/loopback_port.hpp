// A loopback TCP port for tests of connection failures: taken but refusing
// connections, or (listening) accepting them without a word, so that a test
// can see whether anything connected.
#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testing_support {

class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackPort() {
    if (taken_ >= 0) ::close(taken_);
    ::close(fd_);
  }
  int port() const { return port_; }
  bool someoneConnected() const {
    pollfd pending{fd_, POLLIN, 0};
    return ::poll(&pending, 1, 0) > 0;
  }
  // Takes the first connection (listening), waiting up to 30 seconds for
  // it, and holds it, silent, until the port ends.
  bool take() {
    pollfd pending{fd_, POLLIN, 0};
    if (::poll(&pending, 1, 30000) <= 0) return false;
    taken_ = ::accept(fd_, nullptr, nullptr);
    return taken_ >= 0;
  }
  // Whether the other end still holds the connection taken.
  bool takenStillOpen() const {
    char byte;
    return taken_ >= 0 && ::recv(taken_, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
  }

 private:
  int fd_ = -1;
  int taken_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
