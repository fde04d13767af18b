// Writes to standard output and standard error that reach the stream at once,
// in the order they are made: each call is one or more write(2) calls, with
// no buffering in between, so the two streams never reorder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

void writeOut(std::string_view text);
void writeErr(std::string_view text);

// Standard output gathered into blocks of kBlockSize bytes and written a
// block at a time, for long outputs during which nothing else is written
// to either stream. flush() writes what is left; so does the destructor.
class BlockWriter {
 public:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  BlockWriter() { pending_.reserve(kBlockSize); }
  BlockWriter(const BlockWriter&) = delete;
  BlockWriter& operator=(const BlockWriter&) = delete;
  ~BlockWriter() { flush(); }

  void write(std::string_view text);
  void flush();

 private:
  std::string pending_;
};
