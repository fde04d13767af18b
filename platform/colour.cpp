/*
 * Turns the option's text into a choice, and consults the environment and the descriptor only when
 * that choice is automatic.
 */
#include "platform/colour.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string_view>

std::optional<ColourChoice> parseColourChoice(std::string_view text) {
  if (text.empty() || text == "auto") return ColourChoice::automatic;
  if (text == "always") return ColourChoice::always;
  if (text == "never") return ColourChoice::never;
  return std::nullopt;
}

bool isFancyTerminal(int fd) {
  const char* noColour = std::getenv("NO_COLOR");
  if (noColour && *noColour) return false;
  const char* term = std::getenv("TERM");
  if (term && std::string_view(term) == "dumb") return false;
  // Asks about this one descriptor, so output sent to a pipe or file stays plain while another
  // stream may still be fancy.
  return ::isatty(fd) == 1;
}

bool useColour(ColourChoice choice, int fd) {
  switch (choice) {
    case ColourChoice::always: return true;
    case ColourChoice::never: return false;
    case ColourChoice::automatic: return isFancyTerminal(fd);
  }
  return false;
}
