#include "api/api.hpp"
// Not built yet.
namespace api {
Result<Answer> authenticatedRequest(const std::string&, const std::string&, const std::string&, const Headers*, std::optional<std::string>) { return Error{"not built"}; }
Result<Answer> unauthenticatedRequest(const std::string&, const std::string&, const Headers*, std::optional<std::string>) { return Error{"not built"}; }
Result<Answer> makeRequest(https::Request, const Headers*) { return Error{"not built"}; }
std::string canonicalHeaderName(std::string_view name) { return std::string(name); }
std::string encodePathSegment(std::string_view key) { return std::string(key); }
}  // namespace api
