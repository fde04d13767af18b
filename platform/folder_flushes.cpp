/*
 * Opens a folder read-only for the descriptor that fsync needs; clearing the set afterwards keeps
 * the destructor from flushing the same folders again.
 */
#include "platform/folder_flushes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void flushFolder(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

void FolderFlushes::flush() {
  for (const std::string& folder : folders_) flushFolder(folder);
  folders_.clear();
}
