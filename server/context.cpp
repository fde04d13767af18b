#include "server/context.hpp"

#include <cstdio>

namespace server {

void logProblem(const std::string& text) {
  std::fprintf(stderr, "vorly-server: %s\n", text.c_str());
  std::fflush(stderr);
}

Reply serviceFailed(const Error& error) {
  logProblem(error.text);
  return refusal(500, message::kServiceFailed);
}

}  // namespace server
