#include "platform/output.hpp"

#include <unistd.h>

#include "platform/write_all.hpp"

// A closed or broken stream has nobody left to tell.
void writeOut(std::string_view text) { (void)writeAll(STDOUT_FILENO, text); }
void writeErr(std::string_view text) { (void)writeAll(STDERR_FILENO, text); }

void BlockWriter::write(std::string_view text) {
  pending_ += text;
  if (pending_.size() >= kBlockSize) flush();
}

void BlockWriter::flush() {
  writeOut(pending_);
  pending_.clear();
}
