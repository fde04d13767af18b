// What the fuzz targets share: a check that stops the run with a message when
// a property does not hold, so that libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* condition, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s\n%.*s\n", file, line, condition,
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace fuzz

// FUZZ_CHECK(condition, detail): `detail` is any text that helps read the failure.
#define FUZZ_CHECK(condition, detail)                                       \
  do {                                                                      \
    if (!(condition)) fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)
