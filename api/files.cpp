#include "api/api.hpp"
// Not built yet.
namespace api {
Status Add(const std::string&, const std::string&) { return Error{"not built"}; }
Status Remove(const std::string&) { return Error{"not built"}; }
Status Push(const std::string&) { return Error{"not built"}; }
Status Pull(const std::string&) { return Error{"not built"}; }
}  // namespace api
