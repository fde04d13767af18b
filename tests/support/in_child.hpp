// Runs a piece of a test in a child process, for tests that change what
// belongs to the whole process: the environment, the working directory, the
// file-creation mask, the user id, resource limits, and the home directory
// that is remembered for the rest of a run. The child's failed expectations
// are written to its standard error and fail the test through its status.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace testing_support {

inline void finishChild() {
  const testing::TestResult* result = testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result->total_part_count(); ++i) {
    const testing::TestPartResult& part = result->GetTestPartResult(i);
    if (!part.failed()) continue;
    std::fprintf(stderr, "%s:%d: %s\n", part.file_name() ? part.file_name() : "?", part.line_number(),
                 part.message());
  }
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(testing::Test::HasFailure() ? 1 : 0);
}

template <class Body>
void runChild(Body body) {
  body();
  finishChild();
}

}  // namespace testing_support

#define IN_CHILD(...) \
  EXPECT_EXIT(testing_support::runChild([&] { __VA_ARGS__; }), testing::ExitedWithCode(0), "")
