#include "platform/json.hpp"
// Not built yet.
std::string jsonQuote(std::string_view text) { return std::string(text); }
std::string jsonObjectOfStrings(const std::map<std::string, std::string>&) { return ""; }
std::string repairUtf8(std::string_view text) { return std::string(text); }
Result<nlohmann::ordered_json> parseFirstJsonValue(std::string_view) { return Error{"not built"}; }
Result<nlohmann::ordered_json> parseWholeJsonValue(std::string_view) { return Error{"not built"}; }
bool jsonNameMatches(std::string_view member, std::string_view field) { return member == field; }
