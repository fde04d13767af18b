/*
 * Formats the progress of a transfer and repaints it in place on standard error. Calls to update()
 * in the meter's first second, or within 200 ms of the last drawing, draw nothing. A drawing
 * records its width, which erase() needs to blank the line and then sets back to 0.
 */
#include "platform/progress.hpp"

#include <unistd.h>

#include <algorithm>

#include "platform/colour.hpp"
#include "platform/output.hpp"
#include "platform/text.hpp"

namespace {

constexpr std::chrono::seconds kQuietFor{1};
constexpr std::chrono::milliseconds kRedrawEvery{200};

}  // namespace

std::string progressText(std::uint64_t done, std::uint64_t total, bool sending) {
  std::string text = sending ? "Sending " : "Receiving ";
  text += readableSize(static_cast<long long>(done));
  if (total > 0) {
    text += " of " + readableSize(static_cast<long long>(total));
    // Rounds down: 12 of 64 gives 1200 / 64 = 18.
    text += " (" + std::to_string(done * 100 / total) + "%)";
  }
  return text;
}

ProgressMeter::ProgressMeter()
    : terminal_(::isatty(STDERR_FILENO) == 1), escapes_(isFancyTerminal(STDERR_FILENO)) {}

void ProgressMeter::update(std::uint64_t done, std::uint64_t total, bool sending) {
  if (!terminal_) return;
  Clock::time_point now = Clock::now();
  if (now - start_ < kQuietFor) return;
  if (drawnWidth_ > 0 && now - drawnAt_ < kRedrawEvery) return;
  std::string text = progressText(done, total, sending);
  std::string line = "\r" + text;
  // A shorter text covers what the last one left.
  if (text.size() < drawnWidth_) line += std::string(drawnWidth_ - text.size(), ' ');
  writeErr(line);
  // Keeps the widest text since the last erase, so that the blanks here and in erase() reach its
  // end.
  drawnWidth_ = std::max(drawnWidth_, text.size());
  drawnAt_ = now;
}

void ProgressMeter::erase() {
  if (drawnWidth_ == 0) return;
  if (escapes_) {
    writeErr("\r\x1b[K");
  } else {
    // Appended, not "\r" + blanks: g++ 12 at -O3 warns falsely (-Wrestrict).
    std::string blanks = "\r";
    blanks.append(drawnWidth_, ' ');
    blanks += '\r';
    writeErr(blanks);
  }
  drawnWidth_ = 0;
}
