#include "api/api.hpp"
// Not built yet.
namespace api {
Status Update() { return Error{"not built"}; }
Status List() { return Error{"not built"}; }
std::vector<updateResponse> decodeFileList(std::string_view) { return {}; }
std::string padRight(const std::string& str, const std::string&, std::size_t) { return str; }
}  // namespace api
