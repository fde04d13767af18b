#include "platform/https.hpp"
// Not built yet.
namespace https {
std::optional<std::string> Response::header(std::string_view) const { return std::nullopt; }
Result<Response> send(const Request&) { return Error{"not built"}; }
std::string_view reasonPhrase(int) { return ""; }
}  // namespace https
