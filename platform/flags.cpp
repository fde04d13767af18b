#include "platform/flags.hpp"
// Not built yet.
void FlagSet::defineText(const std::string&, const std::string&, std::string*) {}
void FlagSet::defineSwitch(const std::string&, const std::string&, bool*) {}
FlagSet::Parsed FlagSet::parse(const std::vector<std::string>&) { return {}; }
std::string FlagSet::usageListing() const { return ""; }
std::vector<std::string> parseOrExit(FlagSet&, const std::vector<std::string>&) { return {}; }
std::string quoteGo(const std::string& text) { return text; }
