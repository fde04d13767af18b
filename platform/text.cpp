#include "platform/text.hpp"
// Not built yet.
std::string trimSpace(std::string_view text) { return std::string(text); }
