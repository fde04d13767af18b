/*
 * Checks that the test binary's name is not empty, running nothing.
 */
#include <gtest/gtest.h>

#include "tests/support/run_vorly.hpp"

TEST(Build, TestBinariesAreNamed) {
  EXPECT_FALSE(testing_support::vorlyTestBinary().empty());
}
