// A sink run on a thread of its own takes every byte once and in order,
// through a few recycled buffers; a sink that refuses stops the writer and
// is never called again; dropping it early neither hangs nor calls it after.
#include "platform/sink_thread.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 7000) % 251);
  return text;
}

// Everything the sink took, where it ran, and through which buffers.
struct Taken {
  std::string bytes;
  std::set<std::thread::id> threads;
  std::set<const char*> buffers;
  std::size_t largestPiece = 0;
  int calls = 0;
};

https::BodySink recordInto(Taken& taken) {
  return [&taken](std::string_view piece) {
    taken.bytes.append(piece);
    taken.threads.insert(std::this_thread::get_id());
    taken.buffers.insert(piece.data());
    taken.largestPiece = std::max(taken.largestPiece, piece.size());
    ++taken.calls;
    return true;
  };
}

TEST(SinkThreadTest, TakesEveryByteInOrderThroughAFewBuffers) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t step;  // the size of each write
    bool ownThread;    // whether the sink ran on a thread of its own
  };
  const std::size_t kPiece = SinkThread::kPieceBytes;
  const Case kCases[] = {
      {"shorter than a piece: taken at close, on the writer's thread", kPiece - 1, 1000, false},
      {"nothing at all", 0, 1, false},
      {"exactly one piece", kPiece, kPiece, true},
      {"many small writes across piece boundaries", 20 * kPiece + 12345, 16 * 1024 + 7, true},
      {"one write of many pieces", 9 * kPiece + 1, 9 * kPiece + 1, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string content = patterned(c.size);
    Taken taken;
    SinkThread sink(recordInto(taken));
    for (std::size_t at = 0; at < content.size(); at += c.step) {
      ASSERT_TRUE(sink.write(std::string_view(content).substr(at, c.step)));
    }
    EXPECT_TRUE(sink.close());
    EXPECT_TRUE(taken.bytes == content) << taken.bytes.size() << " of " << content.size() << " bytes";
    EXPECT_LE(taken.largestPiece, kPiece);
    EXPECT_LE(taken.buffers.size(), SinkThread::kPiecesInFlight);
    if (c.size > 0) {
      ASSERT_EQ(taken.threads.size(), 1u);
      EXPECT_EQ(*taken.threads.begin() != std::this_thread::get_id(), c.ownThread);
    }
    EXPECT_FALSE(sink.write("more")) << "written after close";
  }
}

TEST(SinkThreadTest, ASinkThatRefusesStopsTheWriterAndIsNeverCalledAgain) {
  const std::size_t kPiece = SinkThread::kPieceBytes;
  for (int refusedAt : {1, 3, 12}) {
    SCOPED_TRACE(refusedAt);
    int calls = 0;
    SinkThread sink([&calls, refusedAt](std::string_view) { return ++calls < refusedAt; });
    const std::string piece = patterned(kPiece / 2 + 3);
    // Bounded: the refusal shows within the buffers in flight.
    int writes = 0;
    bool accepted = true;
    while (accepted && writes < 1000) {
      accepted = sink.write(piece);
      ++writes;
    }
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(sink.close());
    EXPECT_EQ(calls, refusedAt);
    EXPECT_FALSE(sink.write(piece));
  }
}

TEST(SinkThreadTest, DroppedWithoutCloseEndsWhileTheSinkIsBusy) {
  const std::size_t kPiece = SinkThread::kPieceBytes;
  std::mutex mutex;
  std::condition_variable changed;
  bool inSink = false, released = false;
  std::string taken;
  const std::string content = patterned(3 * kPiece);
  {
    SinkThread sink([&](std::string_view piece) {
      std::unique_lock<std::mutex> lock(mutex);
      inSink = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      taken.append(piece);
      return true;
    });
    ASSERT_TRUE(sink.write(content));
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inSink; });
    released = true;
    changed.notify_all();
    // The transfer broke off here: the sink is dropped with pieces queued.
  }
  // What the sink took is the content's start, nothing else.
  EXPECT_GE(taken.size(), kPiece);
  EXPECT_TRUE(content.compare(0, taken.size(), taken) == 0);
}

}  // namespace
