// Whether output may carry colour: --color=auto|always|never, with auto
// honouring a terminal, NO_COLOR (set and not empty) and TERM=dumb.
#pragma once

#include <optional>
#include <string_view>

enum class ColourChoice { automatic, always, never };

// "auto" (or nothing), "always", "never"; nullopt for anything else.
std::optional<ColourChoice> parseColourChoice(std::string_view text);

// Whether the terminal on `fd` takes escapes: it is a terminal, NO_COLOR is
// unset or empty and TERM is not "dumb".
bool isFancyTerminal(int fd);

// always: yes; never: no; automatic: isFancyTerminal(fd).
bool useColour(ColourChoice choice, int fd);
