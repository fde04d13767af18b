/*
 * Maps a method and a request target to the function that answers it. findRoute walks a constant
 * table and returns a pointer to the first fitting entry, whose handler takes just the context and
 * the request. Entries that need a login pass through a wrapper that turns the Authorization
 * header into a session, and for a single file also the target into a key, before a small adapter
 * calls the service function.
 */
#include "server/routes.hpp"

#include "server/accounts.hpp"
#include "server/files.hpp"
#include "server/health.hpp"
#include "server/target.hpp"

namespace server {
namespace {

// Handlers of requests that carry the access token get the session.
using SessionHandler = Reply (*)(Context&, const Session&, const Request&);
// The handler is a template argument, not a captured value, so each instance is an ordinary
// function whose address fits Route::handle.
template <SessionHandler handle>
Reply withSession(Context& context, const Request& request) {
  auto session = authenticate(context, request.header("Authorization"));
  // A refusal goes out as it is and the handler does not run; past this line the variant holds a
  // Session.
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  return handle(context, std::get<Session>(session), request);
}

// The same, for requests on "/files/KEY".
using KeyHandler = Reply (*)(Context&, const Session&, const std::string&, const Request&);
template <KeyHandler handle>
Reply withKey(Context& context, const Request& request) {
  // The token is checked before the key, so a caller without a session gets that refusal even when
  // the key is badly encoded too.
  auto session = authenticate(context, request.header("Authorization"));
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  // The target is still percent-encoded here; keyOfTarget decodes the key.
  auto key = keyOfTarget(request.target);
  if (!key) return refusal(400, message::kKeyEncoding);
  return handle(context, std::get<Session>(session), *key, request);
}

Reply postAccounts(Context& c, const Request& r) { return registerAccount(c, r.body); }
Reply postTokens(Context& c, const Request& r) { return login(c, r.body, r.address); }
Reply postResetTokens(Context& c, const Request& r) { return requestPasswordReset(c, r.body, r.address); }
Reply putResetTokens(Context& c, const Request& r) { return resetPassword(c, r.body); }
Reply getHealth(Context& c, const Request&) { return checkHealth(c.store); }

Reply deleteToken(Context& c, const Session& s, const Request&) { return logout(c, s, LogoutScope::thisSession); }
Reply deleteAllTokens(Context& c, const Session& s, const Request&) {
  return logout(c, s, LogoutScope::allSessions);
}
Reply deleteOtherTokens(Context& c, const Session& s, const Request&) {
  return logout(c, s, LogoutScope::otherSessions);
}
Reply putPassword(Context& c, const Session& s, const Request& r) {
  return changePassword(c, s, r.body, r.address);
}
Reply postFiles(Context& c, const Session& s, const Request& r) {
  // Dereferences r.upload unchecked, so its row asks for BodyKind::file. A missing Default-Path
  // becomes empty text, while a missing Key reaches addFile as absent.
  return addFile(c, s, r.header("Key"), r.header("Default-Path").value_or(""), *r.upload);
}
Reply getFiles(Context& c, const Session& s, const Request&) { return listFiles(c, s); }

Reply putFile(Context& c, const Session& s, const std::string& key, const Request& r) {
  return replaceFile(c, s, key, *r.upload);
}
Reply getFile(Context& c, const Session& s, const std::string& key, const Request&) {
  return fetchFile(c, s, key);
}
Reply deleteFile(Context& c, const Session& s, const std::string& key, const Request&) {
  return removeFile(c, s, key);
}

constexpr Route kRoutes[] = {
    {"POST", "/accounts", BodyKind::text, postAccounts},
    {"POST", "/tokens", BodyKind::text, postTokens},
    {"DELETE", "/tokens", BodyKind::text, withSession<deleteToken>},
    {"DELETE", "/tokens/all", BodyKind::text, withSession<deleteAllTokens>},
    {"DELETE", "/tokens/others", BodyKind::text, withSession<deleteOtherTokens>},
    {"PUT", "/accounts/password", BodyKind::text, withSession<putPassword>},
    {"POST", "/accounts/password/tokens", BodyKind::text, postResetTokens},
    {"PUT", "/accounts/password/tokens", BodyKind::text, putResetTokens},
    {"POST", "/files", BodyKind::file, withSession<postFiles>},
    {"GET", "/files", BodyKind::text, withSession<getFiles>},
    {"PUT", "/files/", BodyKind::file, withKey<putFile>},
    {"GET", "/files/", BodyKind::text, withKey<getFile>},
    {"DELETE", "/files/", BodyKind::text, withKey<deleteFile>},
    {"GET", kHealthPath, BodyKind::text, getHealth},
};

bool matches(std::string_view pattern, std::string_view path) {
  // "/files/" takes "/files/a" but not "/files", which has its own exact rows.
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return path == pattern;
}

}  // namespace

const Route* findRoute(std::string_view method, std::string_view target) {
  // Without a "?", find gives npos and substr keeps the whole target. "/files/a%2Fb?x=1" becomes
  // "/files/a%2Fb", still encoded.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Route& route : kRoutes) {
    if (route.method == method && matches(route.path, path)) return &route;
  }
  return nullptr;
}

}  // namespace server
