// Percent-decoding, the one decoder of %XX escapes that both programs use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Decodes every %XX (hex digits of either case); nullopt when a "%" is not
// followed by two hex digits. Nothing else changes: "+" stays "+".
std::optional<std::string> percentDecode(std::string_view text);
