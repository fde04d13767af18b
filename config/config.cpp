#include "config/config.hpp"
// Not built yet.
namespace config {
std::string getConfigFilePath() { return ""; }
bool Exists() { return false; }
configuration Load() { return {}; }
void Store(const configuration&) {}
Result<ConfigurationConfig> DotfileInfo(const configuration&, std::string_view) { return Error{"not built"}; }
void appendEntry(configuration&, std::string, std::string) {}
void removeEntry(configuration&, std::string_view) {}
std::string encodeRegistry(const configuration&) { return ""; }
Result<configuration> decodeRegistry(std::string_view) { return Error{"not built"}; }
}  // namespace config
