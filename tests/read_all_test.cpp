/*
 * Checks the read helpers on real descriptors: readAll appends the rest of a descriptor to a
 * string, while readSome and readSomeAt make single reads. Files with known content cover sizes
 * and offsets, and -1 and a pipe cover failures. readAll returns 0 or an error number; the other
 * two return a byte count, or -1 on failure. The last test interrupts a blocked read with signals.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/read_all.hpp"
#include "tests/support/in_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

// Atomic because a signal handler changes it.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 23);
  return bytes;
}

TEST(ReadAllTest, AppendsEverythingWhateverTheExpectedSize) {
  struct Case {
    std::size_t size, expected;
  };
  // The expected size is only a hint: 100 for 70000 bytes must not cut the content, and 9000 for 5
  // bytes must not pad it.
  const Case cases[] = {{0, 0},     {1, 0},         {4095, 0},    {4096, 0},
                        {70000, 0}, {70000, 70000}, {70000, 100}, {5, 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, " + std::to_string(c.expected) + " expected");
    testing_support::TempDir folder;
    std::string path = folder.path() + "/f";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::string content = patterned(c.size);
    ASSERT_EQ(std::fwrite(content.data(), 1, content.size(), out), content.size());
    std::fclose(out);
    FILE* in = std::fopen(path.c_str(), "rb");
    ASSERT_NE(in, nullptr);
    std::string read = "before:";
    EXPECT_EQ(readAll(fileno(in), read, c.expected), 0);
    EXPECT_EQ(read, "before:" + content);
    std::fclose(in);
  }
}

TEST(ReadAllTest, AFailedReadGivesItsErrorAndKeepsWhatCameBefore) {
  std::string read = "kept";
  EXPECT_EQ(readAll(-1, read), EBADF);
  EXPECT_EQ(read, "kept");
  char byte;
  EXPECT_EQ(readSome(-1, &byte, 1), -1);
  EXPECT_EQ(readSomeAt(-1, &byte, 1, 0), -1);
}

TEST(ReadAllTest, ReadsAtAnOffsetWithoutMovingThePosition) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  char byte;
  // A pipe has no offsets: the error comes through as it is.
  EXPECT_EQ(readSomeAt(ends[0], &byte, 1, 0), -1);
  EXPECT_EQ(errno, ESPIPE);
  ::close(ends[0]);
  ::close(ends[1]);

  testing_support::TempDir folder;
  std::string path = folder.path() + "/f";
  FILE* out = std::fopen(path.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  std::fputs("0123456789", out);
  std::fclose(out);
  FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  char piece[4];
  ASSERT_EQ(readSomeAt(fileno(in), piece, sizeof piece, 6), 4);
  EXPECT_EQ(std::string(piece, 4), "6789");
  // Offset 10 is the end of the ten bytes, which gives 0 and not an error.
  EXPECT_EQ(readSomeAt(fileno(in), piece, sizeof piece, 10), 0);
  // Still yields "01", as the reads at offsets 6 and 10 left the position at 0.
  ASSERT_EQ(readSome(fileno(in), piece, 2), 2);
  EXPECT_EQ(std::string(piece, 2), "01");
  std::fclose(in);
}

// A signal that lands while a read waits interrupts it (the handler is set
// without SA_RESTART); the read is made again and nothing is lost.
TEST(ReadAllTest, ReadsOnAfterSignalsInterruptTheWait) {
  // The handler applies to the whole process, so the test runs in a child.
  IN_CHILD({
    struct sigaction action {};
    action.sa_handler = countInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ASSERT_EQ(::sigaction(SIGUSR1, &action, nullptr), 0);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pthread_t reader = ::pthread_self();
    std::thread writer([&] {
      for (int i = 0; i < 20; ++i) {
        // Twenty pauses of 5 ms keep the pipe empty for at least 100 ms, so the signals find the
        // reader waiting.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ::pthread_kill(reader, SIGUSR1);
      }
      // The write comes after the last signal; closing the end then lets readAll finish.
      ASSERT_EQ(::write(ends[1], "late", 4), 4);
      ::close(ends[1]);
    });
    std::string read;
    EXPECT_EQ(readAll(ends[0], read), 0);
    writer.join();
    EXPECT_EQ(read, "late");
    EXPECT_GT(interruptions.load(), 0);
    ::close(ends[0]);
  });
}

}  // namespace
