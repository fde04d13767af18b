// Writing a whole buffer to a file descriptor, the one loop that every
// writer of files, pipes and standard streams goes through.
#pragma once

#include <string_view>

// Writes every byte, going on after short writes and after writes that a
// signal interrupted. 0 once everything is written, otherwise the errno
// value of the write that failed; what came before it stays written.
int writeAll(int fd, std::string_view bytes);
