#include "server/base/problem_log.hpp"

#include <cstdio>

namespace server {

void logProblem(const std::string& text) {
  std::fprintf(stderr, "vorly-server: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace server
