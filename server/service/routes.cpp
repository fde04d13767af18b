/*
 * Requests are dispatched through one table, kRoutes. findRoute takes the first row whose method
 * and path fit and returns a pointer to the Route inside that row; ServiceRoutes::handle later
 * finds the row again by that address and runs its handler. Rows that need a session name a
 * wrapper, which authenticates, takes the key or version out of the target where there is one, and
 * then calls the small adapter given as its template argument. The adapters pick out the headers
 * and body that the service functions take.
 */
#include "server/service/routes.hpp"

#include "server/service/accounts.hpp"
#include "server/service/encryption_handlers.hpp"
#include "server/service/file_handlers.hpp"
#include "server/service/health.hpp"
#include "server/service/target.hpp"
#include "server/service/validation.hpp"
#include "server/service/versions.hpp"

namespace server {
namespace {

// Handlers of requests that carry the access token get the session.
using SessionHandler = Reply (*)(Context&, const Session&, const Request&);
// The handler is a template argument, not a parameter, so each use becomes a plain function of the
// two-argument form that kRoutes holds, and the table can stay constexpr.
template <SessionHandler handle>
Reply withSession(Context& context, const Request& request) {
  auto session = authenticate(context, request.header("Authorization"));
  // authenticate yields either a session or the finished refusal, which goes out unchanged; the
  // handler runs only with a session.
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  return handle(context, std::get<Session>(session), request);
}

// The same, for requests on "/files/KEY".
using KeyHandler = Reply (*)(Context&, const Session&, const std::string&, const Request&);
// Authentication comes before any look at the key, so a caller without a session gets the same
// refusal whether the key is well formed or not.
template <KeyHandler handle>
Reply withKey(Context& context, const Request& request) {
  auto session = authenticate(context, request.header("Authorization"));
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  // The target is still percent-encoded here; keyOfTarget decodes the key.
  auto key = keyOfTarget(request.target);
  // The row's pattern has already made sure of the "/files/" prefix, so a missing key here means
  // bad percent-encoding. A bare "/files/" decodes to an empty key and is refused by keyProblem
  // instead.
  if (!key) return refusal(400, message::kKeyEncoding);
  // A key that no file can have is refused as the upload of one would be.
  if (auto problem = keyProblem(*key)) return refusal(400, std::string(*problem));
  return handle(context, std::get<Session>(session), *key, request);
}

// These five adapters run without a session: nothing has been authenticated when the called
// function starts.
Reply postAccounts(Context& c, const Request& r) { return registerAccount(c, r.body, r.address); }
Reply postTokens(Context& c, const Request& r) { return login(c, r.body, r.address); }
Reply postResetTokens(Context& c, const Request& r) { return requestPasswordReset(c, r.body, r.address); }
Reply putResetTokens(Context& c, const Request& r) { return resetPassword(c, r.body, r.address); }
Reply getHealth(Context& c, const Request&) { return checkHealth(c.store); }

Reply deleteToken(Context& c, const Session& s, const Request&) {
  return logout(c, s, LogoutScope::thisSession);
}
Reply deleteAllTokens(Context& c, const Session& s, const Request&) {
  return logout(c, s, LogoutScope::allSessions);
}
Reply deleteOtherTokens(Context& c, const Session& s, const Request&) {
  return logout(c, s, LogoutScope::otherSessions);
}
Reply putPassword(Context& c, const Session& s, const Request& r) {
  return changePassword(c, s, r.body, r.address);
}
// The upload is dereferenced unchecked, so the row of this handler must take BodyKind::file. A
// missing "Key" reaches addFile as nullopt, while a missing "Default-Path" becomes an empty
// string.
Reply postFiles(Context& c, const Session& s, const Request& r) {
  return addFile(c, s, r.header("Key"), r.header("Default-Path").value_or(""), *r.upload,
                 r.header("File-Mode"));
}
Reply getFiles(Context& c, const Session& s, const Request& r) {
  return listFiles(c, s, r.header("If-None-Match"));
}
Reply getWrappedKey(Context& c, const Session& s, const Request&) { return fetchWrappedKey(c, s); }
Reply putWrappedKey(Context& c, const Session& s, const Request& r) {
  return storeWrappedKey(c, s, r.body, r.header("If-Match"), r.header("If-None-Match"));
}
Reply deletePlaintext(Context& c, const Session& s, const Request&) { return dropPlaintext(c, s); }
Reply deleteWrappedKey(Context& c, const Session& s, const Request& r) {
  return removeWrappedKey(c, s, r.header("If-Match"));
}

// Here "Default-Path" stays optional, unlike in postFiles: replaceFile has to tell a header that
// was not sent, which leaves the path alone, from one that was. The upload again relies on the
// row's BodyKind::file.
Reply putFile(Context& c, const Session& s, const std::string& key, const Request& r) {
  return replaceFile(c, s, key, *r.upload, r.header("If-Match"), r.header("File-Mode"),
                     r.header("Default-Path"), r.header("Vorly-Encryption"));
}
Reply getFile(Context& c, const Session& s, const std::string& key, const Request&) {
  return fetchFile(c, s, key);
}
Reply deleteFile(Context& c, const Session& s, const std::string& key, const Request&) {
  return removeFile(c, s, key);
}

// The requests on "/files/KEY/versions" and "/files/KEY/versions/N".
using VersionsHandler = Reply (*)(Context&, const Session&, const VersionsTarget&);
// Same order as withKey: session, form of the target, rules for the key. The version is passed on
// as sent; fetchFileVersion judges whether it is a number.
template <VersionsHandler handle>
Reply withVersionsTarget(Context& context, const Request& request) {
  auto session = authenticate(context, request.header("Authorization"));
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  auto target = versionsTargetOf(request.target);
  if (!target) return refusal(400, message::kKeyEncoding);
  if (auto problem = keyProblem(target->key)) return refusal(400, std::string(*problem));
  return handle(context, std::get<Session>(session), *target);
}

Reply getVersions(Context& c, const Session& s, const VersionsTarget& t) {
  return listFileVersions(c, s, t.key);
}
Reply getVersion(Context& c, const Session& s, const VersionsTarget& t) {
  return fetchFileVersion(c, s, t.key, t.version);
}

// A row's route doubles as its identity, since handle compares addresses. The table has static
// storage, so a pointer from findRoute stays valid for the whole run.
struct Handled {
  Route route;
  Reply (*handle)(Context&, const Request&);
};

// Tried in this order. The path is still percent-encoded here, so a "/" in
// it is never part of a key.
constexpr Handled kRoutes[] = {
    {{"POST", "/accounts", BodyKind::text}, postAccounts},
    {{"POST", "/tokens", BodyKind::text}, postTokens},
    {{"DELETE", "/tokens", BodyKind::text, true}, withSession<deleteToken>},
    {{"DELETE", "/tokens/all", BodyKind::text, true}, withSession<deleteAllTokens>},
    {{"DELETE", "/tokens/others", BodyKind::text, true}, withSession<deleteOtherTokens>},
    {{"PUT", "/accounts/password", BodyKind::text, true}, withSession<putPassword>},
    {{"POST", "/accounts/password/tokens", BodyKind::text}, postResetTokens},
    {{"GET", "/accounts/encryption/key", BodyKind::text}, withSession<getWrappedKey>},
    {{"PUT", "/accounts/encryption/key", BodyKind::text}, withSession<putWrappedKey>},
    {{"DELETE", "/accounts/encryption/plaintext", BodyKind::text}, withSession<deletePlaintext>},
    {{"DELETE", "/accounts/encryption/key", BodyKind::text}, withSession<deleteWrappedKey>},
    {{"PUT", "/accounts/password/tokens", BodyKind::text}, putResetTokens},
    {{"POST", "/files", BodyKind::file, true}, withSession<postFiles>},
    {{"GET", "/files", BodyKind::text, true}, withSession<getFiles>},
    {{"GET", "/files/*/versions", BodyKind::text, true}, withVersionsTarget<getVersions>},
    {{"GET", "/files/*/versions/*", BodyKind::text, true, false, true}, withVersionsTarget<getVersion>},
    {{"PUT", "/files/", BodyKind::file, true}, withKey<putFile>},
    {{"GET", "/files/", BodyKind::text, true, false, true}, withKey<getFile>},
    {{"DELETE", "/files/", BodyKind::text, true}, withKey<deleteFile>},
    {{"GET", kHealthPath, BodyKind::text, false, true}, getHealth},
};

// A "*" in a pattern stands for one non-empty segment of the path.
bool matchesSegments(std::string_view pattern, std::string_view path) {
  for (;;) {
    std::size_t star = pattern.find('*');
    if (star == std::string_view::npos) return path == pattern;
    // substr stops at the end of a shorter path, which then compares unequal, so remove_prefix
    // below never goes past the end.
    if (path.substr(0, star) != pattern.substr(0, star)) return false;
    path.remove_prefix(star);
    pattern.remove_prefix(star + 1);
    std::size_t segment = path.find('/');
    // A slash right where the star stands is an empty segment, as in "/files//versions", and does
    // not match.
    if (segment == 0) return false;
    path.remove_prefix(segment == std::string_view::npos ? path.size() : segment);
  }
}

// A pattern ending in "/" is a prefix and takes everything below it: "/files/" also fits
// "/files/a/versions". The rows for versions must therefore stand before the "/files/" row of the
// same method, or they would never be reached.
bool matches(std::string_view pattern, std::string_view path) {
  if (pattern.ends_with('/')) return path.starts_with(pattern);
  return matchesSegments(pattern, path);
}

}  // namespace

const Route* findRoute(std::string_view method, std::string_view target) {
  // Without a "?" find gives npos and substr keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  for (const Handled& handled : kRoutes) {
    // The method is compared exactly, case included. A known path with a method that has no row
    // ends as nullptr, just like an unknown path.
    if (handled.route.method == method && matches(handled.route.path, path)) return &handled.route;
  }
  return nullptr;
}

const Route* ServiceRoutes::find(std::string_view method, std::string_view target) const {
  return findRoute(method, target);
}

Reply ServiceRoutes::handle(const Route& route, const Request& request) const {
  for (const Handled& handled : kRoutes) {
    // Compared by address, not by content: the route must be the very object that find returned. A
    // copy of it would match no row and end in the 404 below.
    if (&handled.route != &route) continue;
    if (!route.quickRead) return handled.handle(context_, request);
    // The session and what it reads, seen at one moment.
    Reply reply;
    // The lambda fills the reply by reference, and authentication runs inside it too, because the
    // wrapper is part of the row's handler.
    context_.store.readTogether([&] { reply = handled.handle(context_, request); });
    return reply;
  }
  return refusal(404, message::kNoSuchRequest);
}

bool ServiceRoutes::answersInPlace(const Route& route) const {
  return route.quickRead && context_.store.readsInPlace();
}

// Only the head is needed, so a refusal can come before the body is read. The session found is
// dropped, and the row's wrapper authenticates again when the whole request is handled. The route
// is not looked at: asked for a row without a session, such as POST on "/tokens", this would
// demand a token there as well.
std::optional<Reply> ServiceRoutes::refuseBeforeBody(const Route&, const Request& head) const {
  auto session = authenticate(context_, head.header("Authorization"));
  if (auto* refused = std::get_if<Reply>(&session)) return std::move(*refused);
  return std::nullopt;
}

}  // namespace server
