/*
 * Answers the account requests: registering, logging in and out, changing a password, and
 * resetting a forgotten one by mail. Handlers that take JSON bound its size and pull out its
 * string members before they do anything else. The store is given tokens only as hashes; the plain
 * token leaves in the reply or in the reset mail. login and changePassword count failures in one
 * throttle, while reset requests have another. authenticate turns a token into the Session that
 * logout and changePassword work on.
 */
#include "server/accounts.hpp"

#include <array>
#include <ctime>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "server/secrets.hpp"
#include "server/validation.hpp"

namespace server {
namespace {

// Counted with characterCount, not as the bytes of the string.
constexpr std::size_t kMinPasswordCharacters = 8;
// JSON bodies hold an email, passwords or a token. A larger one is refused
// before it is parsed: nested arrays take a hundred times their size.
constexpr std::size_t kMaxJsonBody = 64 * 1024;

// Gives the refusal to send, or nullopt when the body may be parsed. A body of exactly 65536 bytes
// still passes; one byte more gets 413.
std::optional<Reply> oversized(const std::string& body) {
  if (body.size() <= kMaxJsonBody) return std::nullopt;
  return refusal(413, message::kJsonTooLarge);
}

// The string members `names` of a JSON object body, or nullopt when the body
// is no such object.
template <std::size_t N>
std::optional<std::array<std::string, N>> stringMembers(const std::string& body,
                                                        const std::array<const char*, N>& names) {
  // Without exceptions, broken JSON gives a discarded value, which is no object, so the next line
  // turns it away along with arrays and plain values.
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  std::array<std::string, N> members;
  // The result follows the order of names, not that of the body, and callers unpack it by
  // position: swapping two names swaps their values without an error. Members not asked for are
  // ignored.
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(names[i]);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    members[i] = found->template get_ref<const std::string&>();
  }
  return members;
}

// One attempt counts against two throttle subjects: what it is about (an
// email address or an account) and the client address it comes from. Either
// one at its limit refuses it.
struct AttemptSubjects {
  // The email key for a caller not logged in, or the account id for one with a session.
  std::string about;
  std::string from;
};

// Takes the folded address, so that attempts are counted under the same key that the account is
// looked up by.
AttemptSubjects emailAttempt(const std::string& emailKey, const std::string& address) {
  return {throttleSubject("email", emailKey), throttleSubject("address", address)};
}

// The address subject is built just as in emailAttempt, so wrong current passwords and failed
// logins from one client add up in failedLogins.
AttemptSubjects accountAttempt(AccountId account, const std::string& address) {
  return {throttleSubject("account", std::to_string(account)), throttleSubject("address", address)};
}

// Only asks; counting is left to record. login and changePassword record after a mismatch,
// requestPasswordReset records each request it lets through.
bool allows(Throttle& throttle, const AttemptSubjects& subjects, Throttle::Clock::time_point now) {
  return throttle.allows(subjects.about, now) && throttle.allows(subjects.from, now);
}

void record(Throttle& throttle, const AttemptSubjects& subjects, Throttle::Clock::time_point now) {
  throttle.record(subjects.about, now);
  throttle.record(subjects.from, now);
}

bool shortPassword(const std::string& password) {
  return characterCount(password) < kMinPasswordCharacters;
}

// The hash of a new password; the password is wiped from memory once hashed.
Result<std::string> hashAndWipe(Context& context, std::string& password) {
  // The hash is kept in a variable so that the wipe comes after it and also runs when hashing
  // fails. Afterwards the caller's string has its old length but holds only zero bytes, so checks
  // such as shortPassword must come before.
  auto hash = hashPassword(password, context.hashCost);
  sodium_memzero(password.data(), password.size());
  return hash;
}

// A new session for the account, with its token as the whole reply body.
Reply startSession(Context& context, AccountId account) {
  std::string token = newToken();
  // The store gets the hash alone, so the reply is the one place where the client can learn the
  // token.
  if (auto err = context.store.addSession(account, tokenHash(token))) return serviceFailed(*err);
  return success(std::move(token));
}

// The hour named in the text is written out, while the expiry comes from kResetTokenLifetime in
// requestPasswordReset; a change to one needs the other changed too.
MailMessage resetMail(const Account& account, const std::string& token) {
  MailMessage mail;
  mail.to = account.email;
  mail.subject = "Your vorly password reset";
  mail.body =
      "Someone asked to reset the password of the vorly account " + account.email + ".\n"
      "\n"
      "To choose a new password, run\n"
      "\n"
      "    vorly change-password -t\n"
      "\n"
      "and paste this token when it asks for it:\n"
      "\n"
      "Reset token: " + token + "\n"
      "\n"
      "The token works once, within one hour. If you did not ask for this,\n"
      "ignore this message: your password stays as it is.\n";
  return mail;
}

}  // namespace

// Gives the session of a token, or the reply to send instead. The whole header value is taken as
// the token, with no scheme word cut off. A missing header, an empty one and an unknown token all
// get the same 401.
std::variant<Session, Reply> authenticate(Context& context,
                                          const std::optional<std::string>& authorization) {
  if (!authorization || authorization->empty()) return refusal(401, message::kNotLoggedIn);
  std::string hash = tokenHash(*authorization);
  auto account = context.store.sessionAccount(hash);
  if (!account.ok()) return serviceFailed(account.error());
  if (!account.value()) return refusal(401, message::kNotLoggedIn);
  // The hash goes along because logout and changePassword name the current session by it.
  return Session{*account.value(), std::move(hash)};
}

Reply registerAccount(Context& context, const std::string& body) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"email", "password"});
  if (!members) return refusal(400, message::kAccountsBody);
  auto& [email, password] = *members;
  if (!isValidEmail(email)) return refusal(400, message::kInvalidEmail);
  // The length is checked before hashing, which wipes the password and costs time by design.
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  auto hash = hashAndWipe(context, password);
  if (!hash.ok()) return serviceFailed(hash.error());
  std::string token = newToken();
  // The address goes in twice: folded as the key for lookups, and as typed for showing and
  // mailing. The first session's token hash goes in with the same call, so no separate
  // startSession is needed.
  auto created = context.store.createAccount(foldEmail(email), email, hash.value(), tokenHash(token));
  if (!created.ok()) return serviceFailed(created.error());
  if (created.value() == Outcome::conflict) return refusal(409, message::kAccountExists);
  return success(std::move(token));
}

Reply login(Context& context, const std::string& body, const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"email", "password"});
  if (!members) return refusal(400, message::kAccountsBody);
  auto& [email, password] = *members;
  std::string emailKey = foldEmail(email);
  AttemptSubjects subjects = emailAttempt(emailKey, address);
  auto now = Throttle::Clock::now();
  // Asked before the lookup and the password check, so a refused attempt costs neither.
  if (!allows(context.failedLogins, subjects, now)) return refusal(429, message::kTooManyAttempts);
  auto account = context.store.accountByEmail(emailKey);
  if (!account.ok()) return serviceFailed(account.error());
  // False for an unknown address as well as for a wrong password; the branch below counts both and
  // answers them alike.
  bool matches = account.value() && passwordMatches(account.value()->passwordHash, password);
  sodium_memzero(password.data(), password.size());
  if (!matches) {
    record(context.failedLogins, subjects, now);
    return refusal(401, message::kWrongLogin);
  }
  // Only the count of the email address is dropped. The client address keeps its failures, or a
  // login to one's own account would clear those made against others.
  context.failedLogins.forget(subjects.about);
  return startSession(context, account.value()->id);
}

Reply logout(Context& context, const Session& session, LogoutScope scope) {
  Status done;
  switch (scope) {
    // The token hash alone names one session; the wider scopes need the account, and otherSessions
    // also needs the hash of the session to spare.
    case LogoutScope::thisSession: done = context.store.endSession(session.tokenHash); break;
    case LogoutScope::allSessions: done = context.store.endAllSessions(session.account); break;
    case LogoutScope::otherSessions:
      done = context.store.endOtherSessions(session.account, session.tokenHash);
      break;
  }
  if (done) return serviceFailed(*done);
  return success();
}

Reply changePassword(Context& context, const Session& session, const std::string& body,
                     const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"currentPassword", "password"});
  if (!members) return refusal(400, message::kChangeBody);
  auto& [current, password] = *members;
  // A wrong current password is a failed login: a stolen token must not
  // open a way to guess the password.
  AttemptSubjects subjects = accountAttempt(session.account, address);
  auto now = Throttle::Clock::now();
  if (!allows(context.failedLogins, subjects, now)) return refusal(429, message::kTooManyAttempts);
  auto account = context.store.accountById(session.account);
  if (!account.ok()) return serviceFailed(account.error());
  // The account can be gone although its session was accepted a moment before; the caller is then
  // treated as not logged in.
  if (!account.value()) return refusal(401, message::kNotLoggedIn);
  bool matches = passwordMatches(account.value()->passwordHash, current);
  sodium_memzero(current.data(), current.size());
  if (!matches) {
    record(context.failedLogins, subjects, now);
    return refusal(403, message::kWrongCurrentPassword);
  }
  // Checked after the current password, so a request with both wrong gets 403 and counts as a
  // failed attempt.
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  auto hash = hashAndWipe(context, password);
  if (!hash.ok()) return serviceFailed(hash.error());
  if (auto err = context.store.changePassword(session.account, hash.value(), session.tokenHash)) {
    return serviceFailed(*err);
  }
  return success();
}

// The body is the bare email address, not JSON.
Reply requestPasswordReset(Context& context, const std::string& body, const std::string& address) {
  std::string emailKey = foldEmail(body);
  AttemptSubjects subjects = emailAttempt(emailKey, address);
  auto now = Throttle::Clock::now();
  if (!allows(context.resetRequests, subjects, now)) return refusal(429, message::kTooManyAttempts);
  // Counted at once, whether or not the account exists, so that reaching the limit does not depend
  // on it.
  record(context.resetRequests, subjects, now);
  auto account = context.store.accountByEmail(emailKey);
  if (!account.ok()) return serviceFailed(account.error());
  // The same reply as when a mail is sent, so it does not give away that there is no such account.
  if (!account.value()) return success();
  std::string token = newToken();
  std::int64_t expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + kResetTokenLifetime;
  // Stored before the mail goes out, so that a token that arrives is one the store already knows.
  if (auto err = context.store.addResetToken(account.value()->id, tokenHash(token), expiresAt)) {
    return serviceFailed(*err);
  }
  // A mail that cannot go out is the operator's problem; telling the caller
  // would tell them that the account exists.
  if (auto err = context.mailer.send(resetMail(*account.value(), token))) {
    logProblem("password reset mail not sent: " + err->text);
  }
  return success();
}

Reply resetPassword(Context& context, const std::string& body) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"password", "token"});
  if (!members) return refusal(400, message::kResetBody);
  auto& [password, token] = *members;
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  // The password is checked and hashed before the store sees the token, so a short password or a
  // failed hash does not use the token up.
  auto hash = hashAndWipe(context, password);
  if (!hash.ok()) return serviceFailed(hash.error());
  auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Expiry is judged against now, in seconds since the epoch like the expiresAt stored with the
  // token. No session starts here: the reply carries no token, and the user logs in with the new
  // password.
  auto reset = context.store.resetPassword(tokenHash(token), now, hash.value());
  if (!reset.ok()) return serviceFailed(reset.error());
  if (reset.value() == Outcome::missing) return refusal(401, message::kBadResetToken);
  return success();
}

}  // namespace server
