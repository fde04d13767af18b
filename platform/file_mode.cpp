/*
 * Converts permission bits between octal text and numbers, and reads or sets them on a file,
 * keeping to the nine rwx bits throughout.
 */
#include "platform/file_mode.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

std::optional<unsigned> parseOctalMode(std::string_view text) {
  if (text.empty() || text.size() > 4) return std::nullopt;
  unsigned bits = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // For "0600" the value runs 0, 6, 48, 384, which is 0600.
    bits = bits * 8 + static_cast<unsigned>(c - '0');
  }
  // Four digits can reach 07777, so "4755" passes the loop and is refused here.
  if (bits > 0777) return std::nullopt;
  return bits;
}

std::string octalModeText(unsigned bits) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", bits & 0777u);
  return text;
}

std::optional<unsigned> permissionBits(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return std::nullopt;
  return static_cast<unsigned>(status.st_mode & 0777);
}

Status setPermissionBits(const std::string& path, unsigned bits) {
  // Higher bits in `bits` are dropped, not reported.
  if (::chmod(path.c_str(), static_cast<mode_t>(bits & 0777u)) != 0)
    return Error{"chmod " + path + ": " + systemReason(errno)};
  return Status::success();
}
