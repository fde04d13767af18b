#include "server/service/accounts.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <vector>

#include <nlohmann/json.hpp>
#include <sodium.h>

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

// One throttle count that an attempt is checked against and recorded in.
struct Count {
  std::string subject;
  ThrottleRule rule;
};
using Counts = std::vector<Count>;

// A wrong password counts for the pair of account and client address, which
// alone soon refuses more, and under far higher ceilings for the account from
// everywhere and for the address across accounts: one attacking address
// cannot lock an owner out who logs in from elsewhere, and an office behind
// one address does not lock itself out.
Counts failureCounts(const Rules& rules, const std::string& emailKey, const std::string& address) {
  std::string client = throttledClient(address);
  // A client holds no line feed, so the pair is told apart exactly.
  return {{throttleSubject("pair", client + "\n" + emailKey), rules.failuresPerPair},
          {throttleSubject("account", emailKey), rules.failuresPerAccount},
          {throttleSubject("address", client), rules.failuresPerAddress}};
}

// One count for what comes from the client's address under the rule.
Counts perAddress(const ThrottleRule& rule, const std::string& address) {
  return {{throttleSubject("address", throttledClient(address)), rule}};
}

Reply tooManyAttempts(Clock::duration wait) {
  Reply reply = refusal(429, message::tooManyAttempts(minutesToWait(wait)));
  auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  reply.headers.emplace_back("Retry-After", std::to_string(seconds < 1 ? 1 : seconds));
  return reply;
}

// The 429 refusal, with the longest wait, when any count is at its limit.
std::optional<Reply> throttled(Context& context, const Counts& counts, Clock::time_point now) {
  Clock::duration longest = Clock::duration::zero();
  for (const Count& count : counts) {
    auto wait = context.attempts.wait(count.subject, count.rule, now);
    if (!wait.ok()) return serviceFailed(wait.error());
    longest = std::max(longest, wait.value());
  }
  if (longest <= Clock::duration::zero()) return std::nullopt;
  return tooManyAttempts(longest);
}

Status record(Context& context, const Counts& counts, Clock::time_point now) {
  for (const Count& count : counts) {
    if (auto err = context.attempts.record(count.subject, count.rule, now); !err.ok()) return err;
  }
  return Status::success();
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
  Counts counts = perAddress(context.rules.registrationsPerAddress, address);
  auto now = Clock::now();
  if (auto refused = throttled(context, counts, now)) return *refused;
  std::string emailKey = foldEmail(email);
  // A taken address costs no hash.
  auto existing = context.store.accountByEmail(emailKey);
  if (!existing.ok()) return serviceFailed(existing.error());
  if (existing.value()) return refusal(409, message::kAccountExists);
  if (auto err = record(context, counts, now); !err.ok()) return serviceFailed(err.error());
  auto hash = hashAndWipe(context, password);
  if (auto* refused = std::get_if<Reply>(&hash)) return std::move(*refused);
  std::string token = newToken();
  auto created = context.store.createAccount(emailKey, email, std::get<std::string>(hash), tokenHash(token));
  if (!created.ok()) return serviceFailed(created.error());
  if (created.value() == Outcome::conflict) return refusal(409, message::kAccountExists);
  if (created.value() == Outcome::noRoom) return refusal(507, message::kNoRoom);
  return success(std::move(token));
}

Reply login(Context& context, const std::string& body, const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"email", "password"});
  if (!members) return refusal(400, message::kAccountsBody);
  auto& [email, password] = *members;
  std::string emailKey = foldEmail(email);
  Counts counts = failureCounts(context.rules, emailKey, address);
  auto now = Clock::now();
  if (auto refused = throttled(context, counts, now)) return *refused;
  auto account = context.store.accountByEmail(emailKey);
  if (!account.ok()) return serviceFailed(account.error());
  auto matches = checkAndWipe(context, account.value(), password);
  if (auto* refused = std::get_if<Reply>(&matches)) return std::move(*refused);
  if (!std::get<bool>(matches)) {
    if (auto err = record(context, counts, now); !err.ok()) return serviceFailed(err.error());
    return refusal(401, message::kWrongLogin);
  }
  if (auto err = context.attempts.forget(counts.front().subject); !err.ok())
    return serviceFailed(err.error());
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
  Counts counts = failureCounts(context.rules, foldEmail(account.value()->email), address);
  auto now = Clock::now();
  if (auto refused = throttled(context, counts, now)) return *refused;
  auto matches = checkAndWipe(context, account.value(), current);
  if (auto* refused = std::get_if<Reply>(&matches)) return std::move(*refused);
  if (!std::get<bool>(matches)) {
    if (auto err = record(context, counts, now); !err.ok()) return serviceFailed(err.error());
    return refusal(403, message::kWrongCurrentPassword);
  }
  if (auto err = context.attempts.forget(counts.front().subject); !err.ok())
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

Reply requestPasswordReset(Context& context, const std::string& body, const std::string& address) {
  Counts counts = perAddress(context.rules.resetRequestsPerAddress, address);
  auto now = Clock::now();
  if (auto refused = throttled(context, counts, now)) return *refused;
  if (auto err = record(context, counts, now); !err.ok()) return serviceFailed(err.error());
  std::string emailKey = foldEmail(body);
  auto account = context.store.accountByEmail(emailKey);
  if (!account.ok()) return serviceFailed(account.error());
  if (!account.value()) return success();
  Counts mails = {{throttleSubject("mail", emailKey), kResetMailsPerEmail}};
  if (auto held = throttled(context, mails, now)) {
    if (held->status != 429) return *held;
    logProblem("password reset mail held back: too many asked for one account");
    return success();
  }
  if (auto err = record(context, mails, now); !err.ok()) return serviceFailed(err.error());
  std::string token = newToken();
  std::int64_t expiresAt = static_cast<std::int64_t>(std::time(nullptr)) + kResetTokenLifetime;
  if (auto err = context.store.addResetToken(account.value()->id, tokenHash(token), expiresAt); !err.ok()) {
    return serviceFailed(err.error());
  }
  // A mail that cannot go out is the operator's problem; telling the caller
  // would tell them that the account exists.
  if (auto err = context.mailer.send(resetMail(*account.value(), token)); !err.ok()) {
    logProblem("password reset mail not sent: " + err.error().text);
  }
  return success();
}

Reply resetPassword(Context& context, const std::string& body, const std::string& address) {
  if (auto refused = oversized(body)) return *refused;
  auto members = stringMembers<2>(body, {"password", "token"});
  if (!members) return refusal(400, message::kResetBody);
  auto& [password, token] = *members;
  // Wrong tokens count as failures of the address; there is no account to
  // pair them with.
  Counts counts = perAddress(context.rules.failuresPerAddress, address);
  auto now = Clock::now();
  if (auto refused = throttled(context, counts, now)) return *refused;
  if (shortPassword(password)) return refusal(400, message::kShortPassword);
  // The token is checked before the new password is hashed, so that made-up
  // tokens cost no hashing.
  std::string hashOfToken = tokenHash(token);
  auto seconds = static_cast<std::int64_t>(std::time(nullptr));
  auto owner = context.store.resetTokenAccount(hashOfToken, seconds);
  if (!owner.ok()) return serviceFailed(owner.error());
  if (!owner.value()) {
    if (auto err = record(context, counts, now); !err.ok()) return serviceFailed(err.error());
    return refusal(401, message::kBadResetToken);
  }
  auto hash = hashAndWipe(context, password);
  if (auto* refused = std::get_if<Reply>(&hash)) return std::move(*refused);
  // Used by another request meanwhile, or expired while hashing: missing.
  auto reset = context.store.resetPassword(hashOfToken, seconds, std::get<std::string>(hash));
  if (!reset.ok()) return serviceFailed(reset.error());
  if (reset.value() == Outcome::missing) return refusal(401, message::kBadResetToken);
  return success();
}

}  // namespace server
