// A meter of a long transfer on standard error, so that a large pull or push
// shows that it moves: drawn only when standard error is a terminal and the
// transfer has lasted over a second, redrawn at most a few times a second on
// one line, and erased when done, so that the lines the commands print stay
// exactly as they are. Where the terminal takes no escapes (NO_COLOR,
// TERM=dumb) it is drawn and erased with carriage returns and blanks alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class ProgressMeter {
 public:
  ProgressMeter();
  ~ProgressMeter() { erase(); }
  ProgressMeter(const ProgressMeter&) = delete;
  ProgressMeter& operator=(const ProgressMeter&) = delete;

  // The bytes moved so far of `total` (0: not known); `sending` for an upload.
  void update(std::uint64_t done, std::uint64_t total, bool sending);
  // Takes the meter off the terminal, if it is drawn.
  void erase();

 private:
  using Clock = std::chrono::steady_clock;
  bool terminal_ = false;
  bool escapes_ = false;
  Clock::time_point start_ = Clock::now();
  Clock::time_point drawnAt_{};
  std::size_t drawnWidth_ = 0;  // 0: nothing drawn
};

// Pure: the meter's text, as "Receiving 12.0 MiB of 64.0 MiB (18%)".
std::string progressText(std::uint64_t done, std::uint64_t total, bool sending);
