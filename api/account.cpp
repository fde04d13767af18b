#include "api/api.hpp"
// Not built yet.
namespace api {
Status Register(const std::string&, const std::string&) { return Error{"not built"}; }
Status Login(const std::string&, const std::string&) { return Error{"not built"}; }
Status Logout(const std::string&) { return Error{"not built"}; }
Status ChangePassword(const std::string&, const std::string&) { return Error{"not built"}; }
Status SendPasswordResetEmail(const std::string&) { return Error{"not built"}; }
Status ResetPassword(const std::string&, const std::string&) { return Error{"not built"}; }
}  // namespace api
