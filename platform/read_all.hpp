// Reading from a file descriptor, the calls that every reader of files,
// pipes and standard input goes through: a read that a signal interrupted
// is made again rather than taken for a failure.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One read of up to `count` bytes at the file position: the count read, 0 at
// the end, or -1 with errno set.
ssize_t readSome(int fd, char* into, std::size_t count);

// One read of up to `count` bytes at `offset`, leaving the file position as
// it was: the count read, 0 at or past the end, or -1 with errno set.
ssize_t readSomeAt(int fd, char* into, std::size_t count, std::uint64_t offset);

// Appends everything up to the end to `into`, in as many reads as it takes;
// room for `expectedSize` bytes is made first. 0 at the end, otherwise the
// errno value of the read that failed; what came before it stays appended.
int readAll(int fd, std::string& into, std::size_t expectedSize = 0);
