// A real full disk for the service's tests: a tmpfs of a few MiB mounted on
// a temporary folder of its own, unmounted at the end. Only root may mount
// one; elsewhere available() is false and the test skips.
#pragma once

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/temp_dir.hpp"

namespace server_testing {

class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes) {
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    // Lazily: a descriptor still open in the test must not keep it mounted.
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool available() const { return mounted_; }
  const std::string& path() const { return folder_.path(); }

  // Takes every byte left with a file of its own; removing it makes room.
  void fill(const std::string& name = "filler") const {
    int fd = ::open((path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(64 * 1024, 'f');
    for (std::size_t piece = block.size(); piece > 0; piece /= 2) {
      while (::write(fd, block.data(), piece) == static_cast<ssize_t>(piece)) {
      }
    }
    ::close(fd);
  }

 private:
  testing_support::TempDir folder_;
  bool mounted_ = false;
};

}  // namespace server_testing
