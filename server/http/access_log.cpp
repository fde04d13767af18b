#include "server/http/access_log.hpp"

#include <cstdio>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "platform/hex.hpp"
#include "platform/write_all.hpp"
#include "server/base/utc_time.hpp"

namespace server {

std::string escapeForLog(std::string_view bytes) {
  if (bytes.empty()) return "-";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    auto byte = static_cast<unsigned char>(c);
    // A blank would split a field in two; none can reach here from the
    // request line, but a value may.
    if (byte > 0x20 && byte < 0x7f && byte != '\\') {
      out += c;
    } else {
      out += "\\x";
      appendHex(out, byte, 2);
    }
  }
  return out;
}

std::string accessLine(const AccessEntry& entry) {
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(entry.took).count();
  return utcTime(entry.time) + " " + escapeForLog(entry.address) + " " + escapeForLog(entry.method) + " " +
         escapeForLog(entry.target) + " " + std::to_string(entry.status) + " " + std::to_string(entry.bytes) +
         " " + std::to_string(millis) + "ms\n";
}

namespace {

Result<int> openLogFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"cannot open the access log " + path + ": " + systemReason(errno)};
  return fd;
}

}  // namespace

Result<std::unique_ptr<AccessLog>> AccessLog::open(const std::string& target) {
  if (target == "off") return std::unique_ptr<AccessLog>(new AccessLog("", -1));
  if (target == "-" || target.empty()) return std::unique_ptr<AccessLog>(new AccessLog("", STDOUT_FILENO));
  auto fd = openLogFile(target);
  if (!fd.ok()) return fd.error();
  return std::unique_ptr<AccessLog>(new AccessLog(target, fd.value()));
}

AccessLog::~AccessLog() {
  if (!path_.empty()) ::close(fd_);
}

// One write of the whole line, past stdio: no lock held across threads,
// and lines never interleave.
void AccessLog::write(const AccessEntry& entry) const {
  std::string line = accessLine(entry);
  // A log that cannot be written has nobody left to tell.
  (void)writeAll(fd_, line);
}

// dup2 puts the new file under the same descriptor at once, so that no
// writer ever sees it closed.
Status AccessLog::reopen() {
  if (path_.empty()) return Status::success();
  auto fd = openLogFile(path_);
  if (!fd.ok()) return fd.error();
  int moved = ::dup2(fd.value(), fd_);
  int reason = errno;
  ::close(fd.value());
  if (moved < 0) return Error{"cannot open the access log " + path_ + " again: " + systemReason(reason)};
  return Status::success();
}

}  // namespace server
