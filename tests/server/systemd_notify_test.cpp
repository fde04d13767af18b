// The built vorly-server under a service manager: with NOTIFY_SOCKET set, as
// systemd sets it for a Type=notify unit, it says READY=1 once it listens
// and STOPPING=1 when a signal stops it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// A datagram socket in a temporary folder, where the service's
// notifications arrive.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
  }
  ~NotifySocket() { ::close(fd_); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  // The next notification, or "" when none came within 30 seconds.
  std::string next() {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 30000) != 1) return "";
    char buffer[4096];
    ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(SystemdNotifyTest, ReadyOnceListeningAndStoppingOnASignal) {
#ifndef VORLY_WITH_LIBSYSTEMD
  GTEST_SKIP() << "built without libsystemd: the service sends no notifications";
#endif
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir folder;
    NotifySocket notifications(folder.path() + "/notify");
    ServerProcess server({"--listen", "127.0.0.1:0", "--data", folder.path() + "/data"},
                         {"NOTIFY_SOCKET=" + folder.path() + "/notify"});
    ASSERT_GT(server.waitUntilListening(), 0) << server.err;
    EXPECT_EQ(notifications.next(), "READY=1");

    server.signal(signal);
    EXPECT_EQ(notifications.next(), "STOPPING=1");
    EXPECT_EQ(server.wait(), 0);
  }
}

}  // namespace
