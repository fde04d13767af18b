/*
 * Retries read and pread while they fail with EINTR, and builds on the first a loop that fills a
 * string up to the end of input.
 */
#include "platform/read_all.hpp"

#include <unistd.h>
#include <cerrno>

#include <algorithm>

ssize_t readSome(int fd, char* into, std::size_t count) {
  while (true) {
    ssize_t got = ::read(fd, into, count);
    if (got >= 0 || errno != EINTR) return got;
  }
}

ssize_t readSomeAt(int fd, char* into, std::size_t count, std::uint64_t offset) {
  while (true) {
    ssize_t got = ::pread(fd, into, count, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

int readAll(int fd, std::string& into, std::size_t expectedSize) {
  constexpr std::size_t kLeastRoom = 4096;
  std::size_t used = into.size();
  // One byte beyond the expected size, so that the end is seen without growing.
  into.resize(used + std::max(expectedSize + 1, kLeastRoom));
  while (true) {
    // A full buffer would ask for 0 bytes, and the 0 returned would pass for the end of input.
    if (used == into.size()) into.resize(into.size() * 2);
    ssize_t got = readSome(fd, into.data() + used, into.size() - used);
    if (got <= 0) {
      int error = got < 0 ? errno : 0;
      // Cuts off the unfilled room, after an error too.
      into.resize(used);
      return error;
    }
    used += static_cast<std::size_t>(got);
  }
}
