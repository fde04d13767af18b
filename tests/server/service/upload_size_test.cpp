// The service's reckoning of an encrypted upload's size agrees with the
// client's encryption, for sizes at and around the edges of its pieces.
#include <gtest/gtest.h>

#include <limits>

#include "crypto/content_stream.hpp"
#include "server/service/upload_size.hpp"

namespace {

TEST(UploadSize, IsTheSizeOfTheClientsEncryption) {
  for (std::uint64_t size : {0ull, 1ull, 65535ull, 65536ull, 65537ull, 3ull * 65536, 262144ull, 262145ull,
                             64ull << 20, (64ull << 20) + 1}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(server::encryptedUploadSize(size), crypto::encryptedSize(size));
  }
}

TEST(UploadSize, ALimitNearTheLargestNumberStaysTheLargest) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(server::encryptedUploadSize(kLargest), kLargest);
  EXPECT_EQ(server::encryptedUploadSize(kLargest - 100), kLargest);
}

}  // namespace
