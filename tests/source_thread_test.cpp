// A body read ahead on a thread of its own gives the transfer the inner
// source's bytes in order and in full, starts over when the transfer does,
// passes a failed read on, and stops at once however far it had read.
#include "platform/source_thread.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace {

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7000) % 251);
  return text;
}

// The inner source: serves `content`, fails at `failAt` when set, and
// records where it was read.
struct Inner {
  explicit Inner(std::string text) : content(std::move(text)) {}
  std::string content;
  std::uint64_t failAt = UINT64_MAX;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  int startsFromZero = 0;
  std::atomic<std::uint64_t> furthest{0};

  https::BodySource source() {
    return {content.size(), [this](std::uint64_t offset, char* into, std::size_t count) {
              {
                std::lock_guard<std::mutex> lock(mutex);
                threads.insert(std::this_thread::get_id());
                if (offset == 0) ++startsFromZero;
              }
              if (offset >= failAt) return std::optional<std::size_t>();
              std::size_t give = std::min<std::size_t>({count, content.size() - offset, 10000});
              std::memcpy(into, content.data() + offset, give);
              furthest = std::max<std::uint64_t>(furthest, offset + give);
              return std::optional<std::size_t>(give);
            }};
  }
};

// What a transfer reading `count` bytes at a time takes from `body`, up to
// `limit` bytes; stops at the first failed read.
std::string take(const https::BodySource& body, std::size_t count, std::uint64_t limit = UINT64_MAX) {
  std::string taken(count, '\0');
  std::string all;
  while (all.size() < body.length && all.size() < limit) {
    std::optional<std::size_t> got = body.read(all.size(), taken.data(), count);
    if (!got) break;
    all.append(taken.data(), *got);
  }
  return all;
}

TEST(SourceThreadTest, GivesEveryByteInOrderReadOnAThreadOfItsOwn) {
  const std::size_t kPiece = SourceThread::kPieceBytes;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t count;  // what the transfer asks for at a time
    bool ownThread;
  };
  const Case kCases[] = {
      {"one piece or less: read on the transfer's thread", kPiece, 16384, false},
      {"many pieces, small reads", 9 * kPiece + 7, 16384 + 3, true},
      {"many pieces, reads larger than a piece", 5 * kPiece + 1, 3 * kPiece, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Inner inner(patterned(c.size));
    SourceThread ahead(inner.source());
    https::BodySource body = ahead.source();
    EXPECT_EQ(body.length, c.size);
    EXPECT_TRUE(take(body, c.count) == inner.content);
    ahead.stop();
    ASSERT_EQ(inner.threads.size(), 1u);
    EXPECT_EQ(*inner.threads.begin() != std::this_thread::get_id(), c.ownThread);
    EXPECT_EQ(inner.startsFromZero, 1);
  }
}

TEST(SourceThreadTest, ATransferThatStartsOverReadsTheBodyAgainFromItsStart) {
  Inner inner(patterned(6 * SourceThread::kPieceBytes + 11));
  SourceThread ahead(inner.source());
  https::BodySource body = ahead.source();
  EXPECT_TRUE(take(body, 50000, 2 * SourceThread::kPieceBytes) ==
              inner.content.substr(0, 2 * SourceThread::kPieceBytes));
  // Only the start may be asked again: any other offset is refused.
  char byte = 0;
  EXPECT_FALSE(body.read(5, &byte, 1));
  EXPECT_TRUE(take(body, 70000) == inner.content);
  ahead.stop();
  EXPECT_EQ(inner.startsFromZero, 2);
}

TEST(SourceThreadTest, AFailedReadEndsTheBodyAndStopEndsTheThreadWhereverItIs) {
  const std::size_t kPiece = SourceThread::kPieceBytes;
  Inner failing(patterned(8 * kPiece));
  failing.failAt = 3 * kPiece + 5;
  SourceThread ahead(failing.source());
  std::string taken = take(ahead.source(), 30000);
  EXPECT_EQ(taken.size(), 3 * kPiece) << "whole pieces before the failure, nothing after";
  EXPECT_TRUE(failing.content.compare(0, taken.size(), taken) == 0);
  ahead.stop();

  // The transfer broke off after one read: the thread, which reads no more
  // than its buffers hold, waits for room, and stop() ends it there.
  Inner longer(patterned(40 * kPiece));
  SourceThread stopped(longer.source());
  char first[100];
  ASSERT_TRUE(stopped.source().read(0, first, sizeof first));
  stopped.stop();
  EXPECT_LE(longer.furthest, SourceThread::kPiecesAhead * kPiece);
}

}  // namespace
