// The account operations: register, login, logout, password change and reset.
#include <optional>
#include <string>

#include "api/api.hpp"
#include "api/encryption.hpp"
#include "api/service_url.hpp"
#include "config/config.hpp"
#include "platform/https.hpp"
#include "platform/json.hpp"

namespace api {
namespace {

const Headers kJsonContent = {{"Content-Type", "application/json"}};

// Sends the credentials to "/accounts" or "/tokens" and gives the new access
// token. These two requests bypass the request layer: their failure text is
// the answer's body alone, without the status.
Result<std::string> requestToken(const std::string& endpoint, const std::string& email,
                                 const std::string& password) {
  Result<std::string> base = serviceBaseUrl();
  if (!base.ok()) return base.error();
  https::Request req;
  req.method = "POST";
  req.url = base.value() + endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = jsonObjectOfStrings({{"email", email}, {"password", password}});

  Result<https::Response> answer = https::send(req);
  if (!answer.ok()) return answer.error();
  if (answer.value().status != 200) return Error{answer.value().body};
  return answer.value().body;  // the token, whole and untrimmed
}

// Keeps the token in the registry, leaving the tracked files as they are.
// The registry is read only now, after the service has answered.
Status storeToken(const Result<std::string>& token) {
  if (!token.ok()) return token.error();
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  conf.AccessToken = token.value();
  return config::Store(conf);
}

Status statusOf(const Result<Answer>& answer) {
  if (!answer.ok()) return answer.error();
  return Status::success();
}

std::string logoutEndpoint(const std::string& arg) {
  if (arg == "all") return "/tokens/all";
  if (arg == "others") return "/tokens/others";
  return "/tokens";
}

}  // namespace

Status Register(const std::string& email, const std::string& password) {
  return storeToken(requestToken("/accounts", email, password));
}

Status Login(const std::string& email, const std::string& password) {
  Result<std::string> token = requestToken("/tokens", email, password);
  if (Status stored = storeToken(token); !stored.ok()) return stored;
  // A password reset elsewhere left the wrapped key under the old one: a
  // machine that holds the key wraps it anew under this one.
  rewrapForPassword(token.value(), password);
  return Status::success();
}

Status Logout(const std::string& arg) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<Answer> answer =
      authenticatedRequest(conf.AccessToken, "DELETE", logoutEndpoint(arg), nullptr, std::nullopt);
  if (!answer.ok()) return answer.error();
  // Ending the other sessions leaves this machine logged in: nothing to store.
  if (arg == "others") return Status::success();
  conf.AccessToken.clear();
  return config::Store(conf);
}

Status ChangePassword(const std::string& currentPassword, const std::string& newPassword) {
  std::string body =
      jsonObjectOfStrings({{"currentPassword", currentPassword}, {"password", newPassword}});
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Status changed =
      statusOf(authenticatedRequest(conf.AccessToken, "PUT", "/accounts/password", &kJsonContent, body));
  if (!changed.ok()) return changed;
  // In the same step, the encryption key wrapped under the new password.
  rewrapForPassword(conf.AccessToken, newPassword);
  return Status::success();
}

Status SendPasswordResetEmail(const std::string& email) {
  // The address itself is the body: no JSON around it and no content type.
  return statusOf(
      unauthenticatedRequest("POST", "/accounts/password/tokens", nullptr, email));
}

Status ResetPassword(const std::string& token, const std::string& password) {
  std::string body = jsonObjectOfStrings({{"password", password}, {"token", token}});
  return statusOf(
      unauthenticatedRequest("PUT", "/accounts/password/tokens", &kJsonContent, body));
}

}  // namespace api
