// SHA-256 digests in lower-case hexadecimal, the form in which the service
// names a file's content (its ETag) and the client remembers what it synced.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/error.hpp"

// A digest fed piece by piece, for content that is never held whole.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as 64 lower-case hex digits.
  std::string finishHex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::string sha256Hex(std::string_view bytes);

// The digest of a file's content, read in pieces. Error text as
// readWholeFile's: "open PATH: reason" or "read PATH: reason".
Result<std::string> sha256OfFile(const std::string& path);
