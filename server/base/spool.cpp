#include "server/base/spool.hpp"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

#include "platform/local_files.hpp"
#include "platform/read_all.hpp"
#include "platform/write_all.hpp"

namespace server {
namespace {

// A full disk (or quota) is told apart: it is the caller's to wait out.
ErrorKind kindOf(int errnoValue) {
  return errnoValue == ENOSPC || errnoValue == EDQUOT ? ErrorKind::kNoRoom : ErrorKind::kCommandFailed;
}

Result<int> openUnnamedSpool(const std::string& folder) {
  int fd = openUnnamedFile(folder);
  if (fd < 0) return Error{"cannot make a spool file in " + folder + ": " + systemReason(errno), kindOf(errno)};
  return fd;
}

Status writeSpool(int fd, std::string_view bytes) {
  if (int error = writeAll(fd, bytes))
    return Error{"cannot write a spool file: " + systemReason(error), kindOf(error)};
  return Status::success();
}

}  // namespace

Spool::Spool(std::string folder) : folder_(std::move(folder)) {}

Spool::Spool(std::string folder, std::string knownSha256)
    : folder_(std::move(folder)), hashing_(false), sha256_(std::move(knownSha256)) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::shared_ptr<Spool>> Spool::forFilling(std::string folder, std::string knownSha256,
                                                 std::uint64_t size) {
  auto spool = std::make_shared<Spool>(std::move(folder), std::move(knownSha256));
  auto fd = openUnnamedSpool(spool->folder_);
  if (!fd.ok()) return fd.error();
  spool->fd_ = fd.value();
  spool->filling_ = true;
  spool->expectedSize_ = size;
  return spool;
}

std::shared_ptr<Spool> Spool::readingFrom(std::string knownSha256, std::uint64_t size, Reader reader) {
  auto spool = std::make_shared<Spool>(std::string(), std::move(knownSha256));
  spool->size_ = size;
  spool->reader_ = std::move(reader);
  return spool;
}

void Spool::finishFilling(const Status& outcome) {
  if (!outcome.ok()) failed_.store(true);
  finished_.store(true);
}

bool Spool::awaiting(std::uint64_t offset) const {
  // A store's reader that had nothing to read with yet (no idle database
  // connection) is asked again; the answer's write deadline bounds the wait.
  if (reader_) return offset < size_;
  if (!filling_ || offset >= expectedSize_) return false;
  // Read in this order, a filling that ends with more bytes ready still
  // counts as awaited: the next read finds them.
  bool finished = finished_.load();
  return !finished || offset < ready_.load();
}

Status Spool::moveToFile() {
  auto fd = openUnnamedSpool(folder_);
  if (!fd.ok()) return fd.error();
  fd_ = fd.value();
  Status written = writeSpool(fd_, memory_);
  std::string().swap(memory_);
  return written;
}

Status Spool::append(std::string_view bytes) {
  if (hashing_ && sha256_) return Error{"cannot add to a spool whose digest is taken"};
  if (reader_) return Error{"cannot add to a spool that reads from the store"};
  if (fd_ < 0 && memory_.size() + bytes.size() > kMemoryBytes) {
    if (auto err = moveToFile(); !err.ok()) return err;
  }
  if (fd_ < 0) {
    memory_.append(bytes);
  } else if (auto err = writeSpool(fd_, bytes); !err.ok()) {
    return err;
  }
  size_ += bytes.size();
  if (hashing_) digest_.update(bytes);
  if (filling_) ready_.store(size_);
  return Status::success();
}

const std::string& Spool::sha256() const {
  if (!sha256_) sha256_ = digest_.finishHex();
  return *sha256_;
}

Result<std::size_t> Spool::readAt(std::uint64_t offset, char* buffer, std::size_t capacity) const {
  std::uint64_t end = 0;
  if (filling_) {
    // Finished is read first: once it is set, ready_ has its last value.
    bool failed = finished_.load() && failed_.load();
    end = ready_.load();
    if (offset >= end && failed) return Error{"the content could not be read from the store"};
  } else {
    end = size_;
  }
  if (offset >= end) return std::size_t{0};
  capacity = static_cast<std::size_t>(std::min<std::uint64_t>(capacity, end - offset));
  if (reader_) return reader_(offset, buffer, capacity);
  if (fd_ < 0) return memory_.copy(buffer, capacity, static_cast<std::size_t>(offset));
  ssize_t n = readSomeAt(fd_, buffer, capacity, offset);
  if (n < 0) return Error{"cannot read a spool file: " + systemReason(errno)};
  return static_cast<std::size_t>(n);
}

}  // namespace server
