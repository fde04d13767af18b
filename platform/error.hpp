// Errors as values: an operation returns success or one Error whose text the
// user sees unchanged. Result<T> carries either a value or that Error.
#pragma once

#include <cassert>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Nearly every error is the failure of the one command that ran, which its
// front end reports in that command's own failure line. A registry file that
// cannot be read or written ends every command alike instead: the Error's
// text is then the whole message, and the kind tells the exit status. In
// the account service the kind tells the answer of two failures that are
// the client's to wait out, not the service's fault: the disk is full (507)
// and the store cannot take writes now (503).
enum class ErrorKind {
  kCommandFailed,
  kRegistryUnreadable,
  kRegistryUnwritable,
  kNoRoom,
  kStoreUnavailable,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kCommandFailed;
};

// A Status is success or one Error; a Result<T> is a value or one Error. Both
// are checked the same way round, `if (!s.ok())`, and the build refuses a
// caller that drops either: a failure is handled, passed on, or dropped on
// purpose with ignoreFailure. Success is Status::success(); an Error converts
// to a failed Status, so `return Error{...};` works for both.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}
  static Status success() { return Status(); }

  bool ok() const { return !error_.has_value(); }
  // Only for a Status that is not ok().
  const Error& error() const {
    assert(error_.has_value());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }

  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Drops a failure on purpose, where nothing better can be done with it and
// another outcome is the one that counts: a rollback after the failure being
// returned, a clean-up on the way out. The caller says why in a comment.
inline void ignoreFailure(const Status&) {}
template <class T>
inline void ignoreFailure(const Result<T>&) {}

// The system's words for an errno value, as users of Unix tools know them:
// "no such file or directory", "permission denied", …
inline std::string systemReason(int errnoValue) {
  std::string reason = std::strerror(errnoValue);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}
