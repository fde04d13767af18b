#include "platform/write_all.hpp"

#include <cerrno>
#include <unistd.h>

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // A regular file or pipe never takes nothing without an error; should
    // anything else, this would spin, so it counts as a failed write.
    if (written == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}
