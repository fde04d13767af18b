// The transport's parts on their own: the worker pool, the spool, the
// answer's head and the access log's escaping.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server/base/spool.hpp"
#include "server/http/access_log.hpp"
#include "server/http/http_answer.hpp"
#include "server/http/worker_pool.hpp"
#include "tests/server/service_harness.hpp"

namespace {

using namespace std::chrono_literals;

// Holds a worker until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void waitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, RefusesWorkBeyondItsQueueAndRunsTheRestOnce) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    server::WorkerPool pool(2, 3);
    EXPECT_EQ(pool.threads(), 2u);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        gate.wait();
        ++ran;
      }));
    }
    gate.waitForWaiters(2);
    // Both threads are busy: three may wait, the fourth is refused.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(pool.submit([&] { ++ran; })) << i;
    EXPECT_FALSE(pool.submit([&] { ran += 100; }));
    gate.open();
  }
  // The pool's end ran everything it took.
  EXPECT_EQ(ran, 5);
}

// A task is never left waiting behind a busy thread while another thread
// sleeps: two tasks that come while one thread is still looking for work
// (just after it finished one) run at the same time, the second not after
// the first.
TEST(WorkerPoolTest, TwoTasksThatComeTogetherRunTogether) {
  server::WorkerPool pool(2, 8);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> warmed;
    ASSERT_TRUE(pool.submit([&] { warmed.set_value(); }));
    warmed.get_future().wait();
    // That thread now looks for the next task before it sleeps.
    std::promise<void> secondRan;
    std::future<void> secondDone = secondRan.get_future();
    std::promise<bool> firstSawSecond;
    ASSERT_TRUE(pool.submit([&] { firstSawSecond.set_value(secondDone.wait_for(10s) == std::future_status::ready); }));
    ASSERT_TRUE(pool.submit([&] { secondRan.set_value(); }));
    bool together = firstSawSecond.get_future().get();
    secondDone.wait();
    ASSERT_TRUE(together) << "the second task waited for the first";
  }
}

TEST(BusyAnswerTest, SaysWhenToComeBack) {
  server::Reply reply = server::busy();
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, server::message::kBusy);
  EXPECT_EQ(server::answerHead(reply, false),
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 50\r\n\r\n");
}

TEST(AnswerHeadTest, NoHeaderValueCanStartALineOfItsOwn) {
  server::Reply reply = server::success("body");
  reply.headers.emplace_back("Default-Path", std::string("~/a\r\nSet-Cookie: x\n\0y", 22));
  EXPECT_EQ(server::answerHead(reply, true),
            "HTTP/1.1 200 OK\r\nDefault-Path: ~/aSet-Cookie: xy\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 4\r\nConnection: close\r\n\r\n");
}

TEST(SpoolTest, KeepsSmallContentInMemoryAndLargeInAnUnnamedFile) {
  server_testing::TempDir folder;
  server::Spool spool(folder.path());
  std::string piece(40 * 1024, 'a');
  ASSERT_TRUE(spool.append(piece).ok());
  EXPECT_TRUE(spool.inMemory());
  ASSERT_TRUE(spool.append(std::string(40 * 1024, 'b')).ok());
  EXPECT_FALSE(spool.inMemory());
  EXPECT_EQ(spool.size(), 80u * 1024);
  // The file has no name in the folder: nothing is left to remove.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
  char buffer[8];
  auto read = spool.readAt(40 * 1024 - 4, buffer, sizeof buffer);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(std::string(buffer, read.value()), "aaaabbbb");
  EXPECT_EQ(spool.readAt(80 * 1024, buffer, sizeof buffer).value(), 0u);
}

TEST(SpoolTest, TheDigestIsOfTheBytesUnlessItWasGiven) {
  server_testing::TempDir folder;
  server::Spool taken(folder.path());
  ASSERT_TRUE(taken.append("abc").ok());
  EXPECT_EQ(taken.sha256(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(taken.append("d").ok());

  // Content read back out of a store: its digest is known, not taken again.
  server::Spool given(folder.path(), "known digest");
  EXPECT_EQ(given.sha256(), "known digest");
  ASSERT_TRUE(given.append("abc").ok());
  ASSERT_TRUE(given.append(std::string(server::Spool::kMemoryBytes, 'x')).ok());
  EXPECT_EQ(given.size(), 3 + server::Spool::kMemoryBytes);
  EXPECT_EQ(given.sha256(), "known digest");
}

TEST(SpoolTest, AFillingSpoolIsReadWhileItFills) {
  server_testing::TempDir folder;
  std::string content;
  for (std::size_t i = 0; content.size() < 3 * server::Spool::kMemoryBytes + 11; ++i) {
    content += static_cast<char>(i % 251);
  }
  auto spool = server::Spool::forFilling(folder.path(), "digest", content.size());
  ASSERT_TRUE(spool.ok()) << spool.error().text;
  server::Spool& filling = *spool.value();
  EXPECT_EQ(filling.size(), content.size());
  EXPECT_FALSE(filling.inMemory());
  std::thread filler([&] {
    for (std::size_t at = 0; at < content.size(); at += 1000) {
      EXPECT_TRUE(filling.append(std::string_view(content).substr(at, 1000)).ok());
    }
    filling.finishFilling(Status::success());
  });
  std::string read;
  char buffer[4096];
  while (read.size() < content.size()) {
    auto got = filling.readAt(read.size(), buffer, sizeof buffer);
    ASSERT_TRUE(got.ok()) << got.error().text;
    if (got.value() == 0) {
      ASSERT_TRUE(filling.awaiting(read.size()));
      std::this_thread::yield();
    }
    read.append(buffer, got.value());
  }
  filler.join();
  EXPECT_TRUE(read == content);
  EXPECT_FALSE(filling.awaiting(read.size()));
  EXPECT_EQ(filling.sha256(), "digest");

  // A filling that fails: what came is read, and then the failure.
  auto failing = server::Spool::forFilling(folder.path(), "digest", 10).value();
  ASSERT_TRUE(failing->append("abc").ok());
  EXPECT_TRUE(failing->awaiting(3));
  failing->finishFilling(Error{"the disk went away"});
  EXPECT_EQ(failing->readAt(0, buffer, sizeof buffer).value(), 3u);
  EXPECT_FALSE(failing->awaiting(3));
  EXPECT_FALSE(failing->readAt(3, buffer, sizeof buffer).ok());
}

// A spool that reads from the store: a read that finds nothing to read with
// yet (no idle database connection) is worth trying again until the end,
// where the answer ends; the store's failures are the read's.
TEST(SpoolTest, AReadingSpoolIsAskedAgainWhenItsReaderHadNothingYet) {
  const std::string content = "0123456789";
  int calls = 0;
  auto spool = server::Spool::readingFrom("digest", content.size(),
                                          [&](std::uint64_t offset, char* buffer, std::size_t capacity) {
                                            if (++calls % 2) return Result<std::size_t>(std::size_t{0});
                                            if (offset == 4) return Result<std::size_t>(Error{"gone"});
                                            std::size_t length = std::min<std::size_t>(capacity, 2);
                                            content.copy(buffer, length, offset);
                                            return Result<std::size_t>(length);
                                          });
  char buffer[8];
  std::string read;
  while (read.size() < 4) {
    auto got = spool->readAt(read.size(), buffer, sizeof buffer);
    ASSERT_TRUE(got.ok()) << got.error().text;
    if (got.value() == 0) {
      ASSERT_TRUE(spool->awaiting(read.size()));
    }
    read.append(buffer, got.value());
  }
  EXPECT_EQ(read, "0123");
  auto failed = spool->readAt(4, buffer, sizeof buffer);
  while (failed.ok() && failed.value() == 0) failed = spool->readAt(4, buffer, sizeof buffer);
  EXPECT_FALSE(failed.ok());
  EXPECT_FALSE(spool->awaiting(content.size()));
}

TEST(SpoolTest, AFolderThatCannotHoldItIsReported) {
  server::Spool spool("/nonexistent/folder");
  ASSERT_TRUE(spool.append("small").ok());
  auto failed = spool.append(std::string(server::Spool::kMemoryBytes, 'x'));
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.error().text.find("cannot make a spool file in /nonexistent/folder"), std::string::npos)
      << failed.error().text;
}

TEST(AccessLogTest, WhatTheClientSentCannotForgeALineOrReachTheTerminal) {
  struct Case {
    std::string sent, logged;
  };
  const Case cases[] = {
      {"/files/vimrc?x=1", "/files/vimrc?x=1"},
      {"", "-"},
      {"/a\r\n2026-01-01T00:00:00.000Z 1.2.3.4 GET / 200", "/a\\x0d\\x0a2026-01-01T00:00:00.000Z\\x201.2.3.4\\x20GET\\x20/\\x20200"},
      {"\x1b[2J\x07", "\\x1b[2J\\x07"},
      {"back\\slash \xc3\xa9\x7f", "back\\x5cslash\\x20\\xc3\\xa9\\x7f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    EXPECT_EQ(server::escapeForLog(c.sent), c.logged);
  }
}

TEST(AccessLogTest, OneLineWithTimeAddressRequestStatusBytesAndDuration) {
  server::AccessEntry entry;
  entry.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123));
  entry.address = "127.0.0.1";
  entry.method = "GET";
  entry.target = "/files/a%2Fb";
  entry.status = 200;
  entry.bytes = 4096;
  entry.took = 1500us;
  EXPECT_EQ(server::accessLine(entry), "2026-01-01T00:00:00.123Z 127.0.0.1 GET /files/a%2Fb 200 4096 1ms\n");
}

// The status line names each code as RFC 9110 does, and a code it does not
// know by its class alone, never by another code's name.
TEST(ReasonPhraseTest, EveryCodeHasItsOwnNameOrItsClass) {
  struct Case {
    int status;
    std::string_view phrase;
  };
  const Case cases[] = {
      {200, "OK"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Content Too Large"},
      {415, "Unsupported Media Type"},
      {417, "Expectation Failed"},
      {422, "Unprocessable Content"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {503, "Service Unavailable"},
      {507, "Insufficient Storage"},
      {299, "Successful"},
      {418, "Client Error"},
      {599, "Server Error"},
  };
  for (const Case& c : cases) EXPECT_EQ(server::reasonPhrase(c.status), c.phrase) << c.status;
}

}  // namespace
