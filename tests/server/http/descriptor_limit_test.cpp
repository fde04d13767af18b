// The service out of descriptors: it keeps its listening socket and serves
// again once some are free, rather than ending.
#include <sys/resource.h>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/server/service_harness.hpp"

namespace {

using namespace server_testing;

// None once the process has ended.
std::size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (std::filesystem::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && entry != end; entry.increment(ec)) {
    ++count;
  }
  return count;
}

// Connected (waiting in the backlog or accepted) without a word sent.
int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DescriptorLimitTest, AServiceOutOfDescriptorsServesAgainOnceSomeAreFree) {
#ifdef __SANITIZE_ADDRESS__
  // A sanitized service checks an object's type with a pipe, which it
  // cannot make out of descriptors: it takes the object for a wrong one.
  GTEST_SKIP() << "a sanitized service out of descriptors reports its own checks as faults";
#endif
  TempDir data;
  ServerProcess server({"--listen", "127.0.0.1:0", "--data", data.path()});
  int port = server.waitUntilListening();
  ASSERT_GT(port, 0) << server.err;
  // Room for two connections more than it holds at the start: the next
  // accepts, on loops that have served nothing yet, find none left.
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = openDescriptors(server.pid()) + 2;
  ASSERT_EQ(::prlimit(server.pid(), RLIMIT_NOFILE, &limit, nullptr), 0);

  std::vector<int> filling;
  for (int i = 0; i < 40; ++i) {
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    filling.push_back(fd);
  }
  // Until every descriptor it may have is taken (or it has ended).
  for (int i = 0; i < 1000; ++i) {
    std::size_t open = openDescriptors(server.pid());
    if (open == 0 || open >= limit.rlim_cur) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  for (int fd : filling) ::close(fd);
  EXPECT_EQ(send(port, data.path() + "/tls/cert.pem", "GET", "/files").status, 401) << server.err;
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err;
}

}  // namespace
