// Uses of Status and Result that must not build, one per MISUSE_ macro; with
// none defined the file builds, so each failure is the misuse's own.
#include <optional>
#include <string>

#include "platform/error.hpp"

Status check(bool good) {
  if (good) return Status::success();
  return Error{"bad"};
}

Result<std::string> fetch(bool good) {
  if (good) return std::string("value");
  return Error{"bad"};
}

#ifdef MISUSE_STATUS_FROM_NULLOPT
Status oldSuccess() { return std::nullopt; }
#endif

int use() {
#ifdef MISUSE_DROPPED_STATUS
  check(true);
#endif
#ifdef MISUSE_DROPPED_RESULT
  fetch(true);
#endif
  Status status = check(false);
#ifdef MISUSE_STATUS_AS_BOOL
  if (status) return 1;
#endif
  Result<std::string> result = fetch(true);
#ifdef MISUSE_RESULT_AS_BOOL
  if (!result) return 2;
#endif
  ignoreFailure(check(false));
  return status.ok() || !result.ok() ? 1 : 0;
}
