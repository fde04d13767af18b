#include "server/service/accounts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "server/base/client_network.hpp"
#include "server/base/secrets.hpp"
#include "server/service/validation.hpp"

namespace server {
namespace {

// JSON bodies hold an email, passwords or a token. A larger one is refused
// before it is parsed: nested arrays take a hundred times their size.
constexpr std::size_t kMaxJsonBody = 64 * 1024;

std::optional<Reply> oversized(const std::string& body) {
  if (body.size() <= kMaxJsonBody) return std::nullopt;
  return refusal(413, message::kJsonTooLarge);
}

// The string members `names` of a JSON object body, or nullopt when the body
// is no such object.
template <std::size_t N>
std::optional<std::array<std::string, N>> stringMembers(const std::string& body,
                                                        const std::array<const char*, N>& names) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  std::array<std::string, N> members;
  for (std::size_t i = 0; i < N; ++i) {
    auto found = value.find(names[i]);
    if (found == value.end() || !found->is_string()) return std::nullopt;
    members[i] = found->template get_ref<const std::string&>();
  }
  return members;
}

using Clock = AttemptCounters::Clock;

// A wrong password counts for the pair of account and client address, which
// alone soon refuses more, and under far higher ceilings for the account from
// everywhere and for the address across accounts: one attacking address
// cannot lock an owner out who logs in from elsewhere, and an office behind
// one address does not lock itself out. The ceilings do not hold for an
// address from which the account logged in lately (`known`): whoever
// guesses elsewhere, or behind the same address, cannot lock out its owner.
Counts failureCounts(const Rules& rules, const std::string& emailKey, const std::string& address, bool known) {
  std::string client = clientNetwork(address);
  // A client holds no line feed, so the pair is told apart exactly.
  Counts counts = {{throttleSubject("pair", client + "\n" + emailKey), rules.failuresPerPair}};
  if (known) return counts;
  counts.push_back({throttleSubject("account", emailKey), rules.failuresPerAccount});
  counts.push_back({throttleSubject("address", client), rules.failuresPerAddress});
  return counts;
}

// One count of the events of one kind ("registrations", "reset-requests")
// from the client's address: each rule counts only its own.
Counts perAddress(std::string_view kind, const ThrottleRule& rule, const std::string& address) {
  return {{throttleSubject(kind, clientNetwork(address)), rule}};
}

// An address (or /64) from which the account logged in within this long
// is let past the ceilings of failures; the latest so many of each account
// are kept, as digests.
constexpr std::int64_t kKnownClientSeconds = 30 * 24 * 60 * 60;
constexpr std::size_t kKnownClientsKept = 16;

std::string clientDigest(const std::string& address) { return tokenHash(clientNetwork(address)); }

std::int64_t secondsNow() { return static_cast<std::int64_t>(std::time(nullptr)); }

Result<bool> knownClient(Context& context, const std::optional<Account>& account, const std::string& address) {
  if (!account) return false;
  return context.store.loggedInFrom(account->id, clientDigest(address), secondsNow() - kKnownClientSeconds);
}

Status rememberClient(Context& context, AccountId account, const std::string& address) {
  return context.store.noteLoginFrom(account, clientDigest(address), secondsNow(), kKnownClientsKept);
}

Reply tooManyAttempts(Clock::duration wait) {
  Reply reply = refusal(429, message::tooManyAttempts(minutesToWait(wait)));
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  reply.headers.emplace_back("Retry-After", std::to_string(seconds < 1 ? 1 : seconds));
  return reply;
}

// An attempt recorded under its counts before it is made, so that attempts
// at the same time never pass a limit together; given back when it turns
// out not to count.
struct Attempt {
  Counts counts;
  std::vector<std::int64_t> ids;
};

// The attempt, or the refusal: 429 with the longest wait when any count is
// at its limit.
std::variant<Attempt, Reply> takeAttempt(Context& context, Counts counts) {
  auto taken = context.attempts.take(counts, Clock::now());
  if (!taken.ok()) return serviceFailed(taken.error());
  if (taken.value().wait > Clock::duration::zero()) return tooManyAttempts(taken.value().wait);
  return Attempt{std::move(counts), std::move(taken.value().ids)};
}

// Failing to give one back leaves it counted, which errs on the side of
// the throttle: said to the operator, not to the caller.
void giveBack(Context& context, const Attempt& attempt) {
  if (auto err = context.attempts.giveBack(attempt.counts, attempt.ids); !err.ok()) {
    logProblem("an attempt that did not count stays counted: " + err.error().text);
  }
}

// The reply, with the attempt given back first.
Reply givingBack(Context& context, const Attempt& attempt, Reply reply) {
  giveBack(context, attempt);
  return reply;
}

bool shortPassword(const std::string& password) {
  return characterCount(password) < kMinPasswordCharacters;
}

Reply hashingBusy() {
  Reply reply = refusal(503, message::kHashingBusy);
  reply.headers.emplace_back("Retry-After", "1");
  return reply;
}

// The hash of a new password, made in a turn of the hash gate, or the
// refusal to send; the password is wiped from memory either way.
std::variant<std::string, Reply> hashAndWipe(Context& context, std::string& password) {
  auto turn = context.hashGate.enter();
  if (!turn) {
    sodium_memzero(password.data(), password.size());
    return hashingBusy();
  }
  auto hash = hashPassword(password, context.hashCost);
  sodium_memzero(password.data(), password.size());
  if (!hash.ok()) return serviceFailed(hash.error());
  return std::move(hash.value());
}

// Whether the password matches the account's hash (the dummy one when there
// is no account, which takes as long and never matches), checked in a turn
// of the hash gate; or the refusal to send. The password is wiped.
std::variant<bool, Reply> checkAndWipe(Context& context, const std::optional<Account>& account,
                                       std::string& password) {
  auto turn = context.hashGate.enter();
  if (!turn) {
    sodium_memzero(password.data(), password.size());
    return hashingBusy();
  }
  Result<std::string> hash = account ? Result<std::string>(account->passwordHash)
                                     : dummyPasswordHash(context.hashCost);
  bool matches = hash.ok() && passwordMatches(hash.value(), password) && account.has_value();
  sodium_memzero(password.data(), password.size());
  if (!hash.ok()) return serviceFailed(hash.error());
  return matches;
}

// A new session for the account, with its token as the whole reply body.
Reply startSession(Context& context, AccountId account) {
  std::string token = newToken();
  if (auto err = context.store.addSession(account, tokenHash(token), context.rules.maxSessions); !err.ok()) {
    return serviceFailed(err.error());
  }
  return success(std::move(token));
}

// At most so many reset mails to one address: beyond them a request is
// answered as usual and sends nothing, so that nobody fills a mailbox and
// nobody keeps the owner from the tokens already sent.
constexpr ThrottleRule kResetMailsPerEmail{10, std::chrono::minutes(15)};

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

std::variant<Session, Reply> authenticate(Context& context,
                                          const std::optional<std::string>& authorization) {
  if (!authorization || authorization->empty()) return refusal(401, message::kNotLoggedIn);
  std::string hash = tokenHash(*authorization);
  auto account = context.store.sessionAccount(hash);
  if (!account.ok()) return serviceFailed(account.error());
  if (!account.value()) return refusal(401, message::kNotLoggedIn);
  return Session{*account.value(), std::move(hash)};
}

Reply registerAccount(Context& context, const std::string& body, const std::string& address) {
  if (!context.rules.registrationOpen) return refusal(403, message::kRegistrationClosed);
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"email", "password"});
  if (!members) return refusal(400, message::kAccountsBody);
  auto& [email, password] = *members;
  if (!isValidEmail(email)) return refusal(400, message::kInvalidEmail);
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  // Only an account made counts: a taken address, a hash the service was
  // too busy for or a failure are given back.
  auto taken = takeAttempt(context, perAddress("registrations", context.rules.registrationsPerAddress, address));
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  const Attempt& attempt = std::get<Attempt>(taken);
  std::string emailKey = foldEmail(email);
  // A taken address costs no hash.
  auto existing = context.store.accountByEmail(emailKey);
  if (!existing.ok()) return givingBack(context, attempt, serviceFailed(existing.error()));
  if (existing.value()) return givingBack(context, attempt, refusal(409, message::kAccountExists));
  auto hash = hashAndWipe(context, password);
  if (auto* refused = std::get_if<Reply>(&hash)) return givingBack(context, attempt, std::move(*refused));
  std::string token = newToken();
  auto created = context.store.createAccount(emailKey, email, std::get<std::string>(hash), tokenHash(token));
  if (!created.ok()) return givingBack(context, attempt, serviceFailed(created.error()));
  if (created.value() == Outcome::conflict) return givingBack(context, attempt, refusal(409, message::kAccountExists));
  if (created.value() == Outcome::noRoom) return givingBack(context, attempt, refusal(507, message::kNoRoom));
  return success(std::move(token));
}

Reply login(Context& context, const std::string& body, const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"email", "password"});
  if (!members) return refusal(400, message::kAccountsBody);
  auto& [email, password] = *members;
  std::string emailKey = foldEmail(email);
  auto account = context.store.accountByEmail(emailKey);
  if (!account.ok()) return serviceFailed(account.error());
  auto known = knownClient(context, account.value(), address);
  if (!known.ok()) return serviceFailed(known.error());
  // Counted before the password is checked, and given back unless it was
  // wrong.
  auto taken = takeAttempt(context, failureCounts(context.rules, emailKey, address, known.value()));
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  const Attempt& attempt = std::get<Attempt>(taken);
  auto matches = checkAndWipe(context, account.value(), password);
  if (auto* refused = std::get_if<Reply>(&matches)) return givingBack(context, attempt, std::move(*refused));
  if (!std::get<bool>(matches)) return refusal(401, message::kWrongLogin);
  giveBack(context, attempt);
  if (auto err = context.attempts.forget(attempt.counts.front().subject); !err.ok())
    return serviceFailed(err.error());
  if (auto err = rememberClient(context, account.value()->id, address); !err.ok()) return serviceFailed(err.error());
  return startSession(context, account.value()->id);
}

Reply logout(Context& context, const Session& session, LogoutScope scope) {
  Status done;
  switch (scope) {
    case LogoutScope::thisSession: done = context.store.endSession(session.tokenHash); break;
    case LogoutScope::allSessions: done = context.store.endAllSessions(session.account); break;
    case LogoutScope::otherSessions:
      done = context.store.endOtherSessions(session.account, session.tokenHash);
      break;
  }
  if (!done.ok()) return serviceFailed(done.error());
  return success();
}

Reply changePassword(Context& context, const Session& session, const std::string& body,
                     const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"currentPassword", "password"});
  if (!members) return refusal(400, message::kChangeBody);
  auto& [current, password] = *members;
  auto account = context.store.accountById(session.account);
  if (!account.ok()) return serviceFailed(account.error());
  if (!account.value()) return refusal(401, message::kNotLoggedIn);
  // A wrong current password is a failed login, counted with the logins: a
  // stolen token must not open another way to guess the password.
  auto known = knownClient(context, account.value(), address);
  if (!known.ok()) return serviceFailed(known.error());
  auto taken = takeAttempt(context, failureCounts(context.rules, foldEmail(account.value()->email), address,
                                                  known.value()));
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  const Attempt& attempt = std::get<Attempt>(taken);
  auto matches = checkAndWipe(context, account.value(), current);
  if (auto* refused = std::get_if<Reply>(&matches)) return givingBack(context, attempt, std::move(*refused));
  if (!std::get<bool>(matches)) return refusal(403, message::kWrongCurrentPassword);
  giveBack(context, attempt);
  if (auto err = context.attempts.forget(attempt.counts.front().subject); !err.ok())
    return serviceFailed(err.error());
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  auto hash = hashAndWipe(context, password);
  if (auto* refused = std::get_if<Reply>(&hash)) return std::move(*refused);
  if (auto err =
          context.store.changePassword(session.account, std::get<std::string>(hash), session.tokenHash);
      !err.ok()) {
    return serviceFailed(err.error());
  }
  return success();
}

// The reset token and its mail for a known account, made after the answer
// went out.
void sendResetMail(Context& context, const Account& account) {
  std::string emailKey = foldEmail(account.email);
  Counts mails = {{throttleSubject("mail", emailKey), kResetMailsPerEmail}};
  auto taken = context.attempts.take(mails, Clock::now());
  if (!taken.ok()) return logProblem("password reset mail not sent: " + taken.error().text);
  if (taken.value().wait > Clock::duration::zero()) {
    return logProblem("password reset mail held back: too many asked for one account");
  }
  std::string token = newToken();
  std::int64_t expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + kResetTokenLifetime;
  if (auto err = context.store.addResetToken(account.id, tokenHash(token), expiresAt); !err.ok()) {
    return logProblem("password reset token not stored: " + err.error().text);
  }
  // A mail that cannot go out is the operator's problem; telling the caller
  // would tell them that the account exists.
  if (auto err = context.mailer.send(resetMail(account, token)); !err.ok()) {
    logProblem("password reset mail not sent: " + err.error().text);
  }
}

Reply requestPasswordReset(Context& context, const std::string& body, const std::string& address) {
  auto taken = takeAttempt(context, perAddress("reset-requests", context.rules.resetRequestsPerAddress, address));
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  auto account = context.store.accountByEmail(foldEmail(body));
  if (!account.ok()) return serviceFailed(account.error());
  // The same answer, after the same work, whether the account exists or
  // not: its token and mail are made once the answer is on its way, so that
  // neither their outcome nor their time tells anything.
  Reply reply = success();
  if (account.value()) {
    reply.afterAnswer = [&context, known = std::move(*account.value())] { sendResetMail(context, known); };
  }
  return reply;
}

Reply resetPassword(Context& context, const std::string& body, const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"password", "token"});
  if (!members) return refusal(400, message::kResetBody);
  auto& [password, token] = *members;
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  // Wrong tokens count as failures of the address; there is no account to
  // pair them with. A right one is given back.
  auto taken = takeAttempt(context, {{throttleSubject("address", clientNetwork(address)),
                                      context.rules.failuresPerAddress}});
  if (auto* refused = std::get_if<Reply>(&taken)) return std::move(*refused);
  const Attempt& attempt = std::get<Attempt>(taken);
  // The token is checked before the new password is hashed, so that made-up
  // tokens cost no hashing.
  std::string hashOfToken = tokenHash(token);
  auto seconds = static_cast<std::int64_t>(std::time(nullptr));
  auto owner = context.store.resetTokenAccount(hashOfToken, seconds);
  if (!owner.ok()) return givingBack(context, attempt, serviceFailed(owner.error()));
  if (!owner.value()) return refusal(401, message::kBadResetToken);
  giveBack(context, attempt);
  auto hash = hashAndWipe(context, password);
  if (auto* refused = std::get_if<Reply>(&hash)) return std::move(*refused);
  // Used by another request meanwhile, or expired while hashing: missing.
  auto reset = context.store.resetPassword(hashOfToken, seconds, std::get<std::string>(hash));
  if (!reset.ok()) return serviceFailed(reset.error());
  if (reset.value() == Outcome::missing) return refusal(401, message::kBadResetToken);
  return success();
}

}  // namespace server
