#include "server/service/upload_size.hpp"

#include <limits>

#include "server/http/http_checks.hpp"
#include "server/store/store.hpp"

namespace server {
namespace {

// Magic, version, key id and the stream's header; then pieces of at most
// 64 KiB, each with its 17-byte tag, the last one always there.
constexpr std::uint64_t kHeaderBytes = 8 + 1 + 16 + 24;
constexpr std::uint64_t kPieceBytes = 64 * 1024;
constexpr std::uint64_t kPieceTagBytes = 17;

}  // namespace

std::uint64_t encryptedUploadSize(std::uint64_t fileSize) {
  std::uint64_t overhead = kHeaderBytes + (fileSize / kPieceBytes + 1) * kPieceTagBytes;
  // A limit set near the largest number must not wrap round to a small one.
  if (fileSize > std::numeric_limits<std::uint64_t>::max() - overhead) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return fileSize + overhead;
}

bool beginsEncrypted(const Spool& content) {
  char start[kEncryptedContentMagic.size()];
  std::size_t have = 0;
  while (have < sizeof start && have < content.size()) {
    auto read = content.readAt(have, start + have, sizeof start - have);
    if (!read.ok() || read.value() == 0) break;
    have += read.value();
  }
  return std::string_view(start, have) == kEncryptedContentMagic;
}

std::optional<Reply> uploadTooLarge(const Spool& content, std::size_t largestFile) {
  std::uint64_t largest = beginsEncrypted(content) ? encryptedUploadSize(largestFile) : largestFile;
  if (content.size() <= largest) return std::nullopt;
  return refusal(413, fileTooLargeSentence(largestFile));
}

}  // namespace server
