// The service's JSON body readers on any body: registration, login, password
// change and reset answer with success or one of their refusals, never with
// a failure of the service, and never crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <variant>

#include "server/base/secrets.hpp"
#include "server/layer_settings.hpp"
#include "server/mail.hpp"
#include "server/service/accounts.hpp"
#include "server/store/sqlite/sqlite_store.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

using namespace server;

// One account and a session of it, in a database of this run's own.
struct World {
  // Holds the path mkdtemp filled in; the database file and the outbox both lie under it, so
  // removing this one directory clears the whole run.
  std::string directory;
  std::unique_ptr<Store> store;
  std::unique_ptr<Mailer> mailer;
  Session session;
};

// Null until the first input, then kept for the whole run. The store is therefore shared by all
// inputs: an account that one input registers is still there for the later ones.
World* world = nullptr;

ServiceSettings fuzzSettings() {
  Settings settings;
  // Password hashing is slow by design, and most of these calls may reach it; the minimal cost
  // keeps the run fast.
  settings.hashCost = HashCost::minimal;
  return serviceSettingsOf(settings);
}

// Any of the sentences of a 429, whatever the minutes to wait.
void allowTooManyAttempts(std::set<std::pair<int, std::string>>& allowed) {
  // Replies are compared by their exact text, so each wait from 1 to 15 minutes needs an entry of
  // its own.
  for (long minutes = 1; minutes <= 15; ++minutes) allowed.insert({429, message::tooManyAttempts(minutes)});
}

void removeWorld() {
  // With an error_code a failed removal does not throw; an exception leaving an exit handler would
  // call std::terminate.
  std::error_code ignored;
  if (world) std::filesystem::remove_all(world->directory, ignored);
}

World* makeWorld() {
  if (!initSecrets().ok()) std::abort();
  const char* base = std::getenv("TMPDIR");
  // An unset TMPDIR and an empty one both give /tmp. mkdtemp overwrites the six X in place, so the
  // string must be writable and holds the real path afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorly-fuzz-XXXXXX";
  if (!::mkdtemp(pattern.data())) std::abort();
  auto made = new World{pattern, nullptr, nullptr, {}};
  auto store = openSqliteStore(made->directory + "/vorly.db");
  if (!store.ok()) std::abort();
  made->store = std::move(store.value());
  std::filesystem::create_directory(made->directory + "/outbox");
  made->mailer = outboxMailer(made->directory + "/outbox", "fuzz@localhost");
  MemoryAttemptCounters attempts;
  Context context(*made->store, *made->mailer, attempts, fuzzSettings());
  // On success the reply body is the session token itself, which authenticate turns into the
  // Session that the password-change case needs.
  Reply registered =
      registerAccount(context, R"({"email":"al@example.org","password":"password1"})", "127.0.0.1");
  if (registered.status != 200) std::abort();
  auto session = authenticate(context, registered.body);
  if (!std::holds_alternative<Session>(session)) std::abort();
  made->session = std::get<Session>(session);
  // Registered last, once the setup has succeeded. The handler reads `world`, which the caller
  // sets from the value returned here.
  std::atexit(removeWorld);
  return made;
}

// A new session token: 43 characters of URL-safe base64.
bool isToken(const std::string& body) {
  if (body.size() != 43) return false;
  for (char c : body) {
    // isalnum is undefined for negative values, which a plain char may hold for bytes above 0x7F;
    // hence the cast.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  }
  return true;
}

// Status and sentence must match as a pair: a 400 with the sentence of another endpoint fails. The
// set is taken by value because the refusals common to all endpoints are added to it here.
void checkRefusal(const Reply& reply, std::set<std::pair<int, std::string>> allowed) {
  allowTooManyAttempts(allowed);
  allowed.insert({503, message::kHashingBusy});
  std::string detail = std::to_string(reply.status) + " " + reply.body;
  FUZZ_CHECK(allowed.count({reply.status, reply.body}) == 1, detail);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!world) world = makeWorld();
  if (size == 0) return 0;
  std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Fresh throttles each time, so that earlier inputs do not decide this one.
  MemoryAttemptCounters attempts;
  Context context(*world->store, *world->mailer, attempts, fuzzSettings());
  const std::pair<int, std::string> tooLarge{413, message::kJsonTooLarge};
  const std::pair<int, std::string> shortPassword{400, message::kShortPassword};
  // The first byte only picks the endpoint, and the rest is the body: a first byte of 6 gives 2,
  // the password change.
  switch (data[0] % 4) {
    case 0: {
      Reply reply = registerAccount(context, body, "127.0.0.1");
      if (reply.status == 200)
        FUZZ_CHECK(isToken(reply.body), reply.body);
      else
        checkRefusal(reply, {tooLarge,
                             shortPassword,
                             {400, message::kAccountsBody},
                             {400, message::kInvalidEmail},
                             {409, message::kAccountExists}});
      break;
    }
    case 1: {
      // A short password is no refusal of its own here: a login that answered with kShortPassword
      // would fail the check.
      Reply reply = login(context, body, "127.0.0.1");
      if (reply.status == 200)
        FUZZ_CHECK(isToken(reply.body), reply.body);
      else
        checkRefusal(reply, {tooLarge,
                             {400, message::kAccountsBody},
                             {401, message::kWrongLogin}});
      break;
    }
    case 2: {
      Reply reply = changePassword(context, world->session, body, "127.0.0.1");
      if (reply.status != 200) {
        checkRefusal(reply, {tooLarge,
                             shortPassword,
                             {400, message::kChangeBody},
                             {403, message::kWrongCurrentPassword}});
      }
      break;
    }
    default: {
      // No success is allowed for: nothing in this run asks for a reset token, so a 200 would mean
      // that a made-up one was accepted.
      Reply reply = resetPassword(context, body, "127.0.0.1");
      checkRefusal(reply,
                   {tooLarge, shortPassword, {400, message::kResetBody}, {401, message::kBadResetToken}});
      break;
    }
  }
  return 0;
}
