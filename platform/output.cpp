#include "platform/output.hpp"

#include <cerrno>
#include <unistd.h>

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken stream has nobody left to tell
    }
    text.remove_prefix(static_cast<size_t>(written));
  }
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { writeAll(STDERR_FILENO, text); }

void BlockWriter::write(std::string_view text) {
  pending_ += text;
  if (pending_.size() >= kBlockSize) flush();
}

void BlockWriter::flush() {
  writeOut(pending_);
  pending_.clear();
}
