#include "platform/prompt.hpp"
// Not built yet.
std::string promptLine(std::string_view) { return ""; }
std::string promptHidden(std::string_view) { return ""; }
