// Errors as values: an operation returns success or one Error whose text the
// user sees unchanged. Result<T> carries either a value or that Error.
#pragma once

#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <variant>

// Nearly every error is the failure of the one command that ran, which its
// front end reports in that command's own failure line. A registry file that
// cannot be read or written ends every command alike instead: the Error's
// text is then the whole message, and the kind tells the exit status.
enum class ErrorKind {
  kCommandFailed,
  kRegistryUnreadable,
  kRegistryUnwritable,
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::kCommandFailed;
};

// Success is the empty optional.
using Status = std::optional<Error>;

template <class T>
class Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<T>(state_); }
  const T& value() const { return std::get<T>(state_); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// The system's words for an errno value, as users of Unix tools know them:
// "no such file or directory", "permission denied", …
inline std::string systemReason(int errnoValue) {
  std::string reason = std::strerror(errnoValue);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}
