#include "platform/paths.hpp"
// Not built yet.
std::string cleanPath(std::string_view path) { return std::string(path); }
std::optional<std::string> workingDirectory() { return std::nullopt; }
std::string absolutePath(std::string_view path) { return std::string(path); }
std::string replaceHomePrefix(std::string_view absolute, std::string_view) { return std::string(absolute); }
std::string homeRelativeForm(std::string_view typedPath) { return std::string(typedPath); }
Result<std::string> expandHomeIn(std::string_view path, std::string_view) { return std::string(path); }
Result<std::string> expandHome(std::string_view path) { return std::string(path); }
