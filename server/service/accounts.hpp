// Accounts and sessions: registration, login, logout, password change and
// reset. Each function takes the parts of the request it needs and gives the
// reply; none of them knows HTTP or SQL.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "server/http/reply.hpp"
#include "server/service/context.hpp"
#include "server/store/store.hpp"

namespace server {

// The session an access token belongs to.
struct Session {
  AccountId account = 0;
  std::string tokenHash;
};

// The caller's session from the "Authorization" header (the raw token), or
// the 401 refusal to send.
std::variant<Session, Reply> authenticate(Context& context,
                                          const std::optional<std::string>& authorization);

// The requests that check or set a password take the client's address, for
// the throttles; their refusals include 429 with the minutes to wait and 503
// when too many passwords wait to be hashed. Registration answers 403 when
// it is closed and 507 when the disk is full.
Reply registerAccount(Context& context, const std::string& body, const std::string& address);
Reply login(Context& context, const std::string& body, const std::string& address);

enum class LogoutScope { thisSession, allSessions, otherSessions };
Reply logout(Context& context, const Session& session, LogoutScope scope);

Reply changePassword(Context& context, const Session& session, const std::string& body,
                     const std::string& address);
// The body is the email address as plain text. Always success (or 429), so
// that nobody learns which addresses have accounts; past a few mails to one
// address within the window, no more are sent.
Reply requestPasswordReset(Context& context, const std::string& body, const std::string& address);
Reply resetPassword(Context& context, const std::string& body, const std::string& address);

// How long a reset token stays valid, in seconds.
inline constexpr long kResetTokenLifetime = 60 * 60;

}  // namespace server
