/*
 * Runs three operator commands against a store: listing its accounts, removing one, and ending the
 * sessions of one. Each front end has startCommand read the arguments, opens a store that must
 * already exist, makes its store calls and turns the outcome into an exit status. The two commands
 * on a single account go through findAccount, which hands back the open store together with the
 * account, so that the calls after it work by id. accountTable and accountJson only build text,
 * which the list command prints.
 */
#include "server/account_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "server/command_args.hpp"
#include "server/store/database_url.hpp"
#include "server/layer_settings.hpp"
#include "server/store/open_store.hpp"
#include "server/service/validation.hpp"

namespace server {
namespace {

// The member names given here repeat the keys that accountJson writes, so the two change together.
constexpr const char* kListUsage =
    "Usage: vorly-server list-accounts [--json] [--data DIR | --database URL]\n"
    "\n"
    "Lists the accounts of the store: email, files, bytes kept (every version\n"
    "counted), live sessions and the last activity (registration, login or\n"
    "upload, UTC). --json prints a JSON array of objects with the members\n"
    "email, files, bytes, sessions and lastActivity. The store is the\n"
    "service's, from the same options and environment variables.\n";

constexpr const char* kRemoveUsage =
    "Usage: vorly-server remove-account EMAIL [--yes] [--data DIR | --database URL]\n"
    "\n"
    "Removes the account with its files, kept versions, sessions and reset\n"
    "tokens, in one transaction; it cannot be undone. Asks first on a\n"
    "terminal; --yes removes without asking, for scripts.\n";

constexpr const char* kEndSessionsUsage =
    "Usage: vorly-server end-sessions EMAIL [--data DIR | --database URL]\n"
    "\n"
    "Ends every session of the account: each of its machines must log in\n"
    "again. The files and the password stay.\n";

// Formats seconds since the epoch as UTC, whatever the machine's time zone: 0 gives
// 1970-01-01T00:00:00Z, 20 characters in a buffer of 32.
std::string utcTime(std::int64_t seconds) {
  std::time_t time = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// The sizes are compared first because they are unsigned: for a longer text the subtraction would
// wrap to a huge count. Such a text comes back whole, so a column shifts rather than losing
// digits. "42" at width 7 gets five spaces in front.
std::string padLeft(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string padRight(const std::string& text, std::size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// The store of the settings, which must exist: a mistyped --data must not
// leave an empty store behind.
Result<std::unique_ptr<Store>> openExistingStore(const Settings& settings) {
  std::string url = databaseUrl(storeSettingsOf(settings));
  auto parsed = parseDatabaseUrl(url);
  if (!parsed.ok()) return parsed.error();
  struct stat status;
  // Only SQLite's location is looked up as a path; for another kind the check is passed over and
  // openStore gives the result. Whether stat succeeds is all that counts, so what it fills in is
  // not read.
  if (parsed.value().kind == StoreKind::sqlite && ::stat(parsed.value().location.c_str(), &status) != 0) {
    return Error{"there is no store at " + parsed.value().location};
  }
  return openStore(storeSettingsOf(settings));
}

// The store of the settings and the account of the address given.
struct FoundAccount {
  std::unique_ptr<Store> store;
  Account account;
};

// Looks the address up by its folded form, the key that registration stores it under. An account
// that is not there is an error here, not an empty result, so callers can use the account at once.
// The message passes the store's URL through redactDatabaseUrl because such a URL can hold a
// password.
Result<FoundAccount> findAccount(const Settings& settings, const std::string& email) {
  auto store = openExistingStore(settings);
  if (!store.ok()) return store.error();
  auto account = store.value()->accountByEmail(foldEmail(email));
  if (!account.ok()) return account.error();
  if (!account.value()) return Error{"the store " + redactDatabaseUrl(databaseUrl(storeSettingsOf(settings))) + " has no account " + email};
  // The store moves into the result and so stays open for the caller's next calls.
  return FoundAccount{std::move(store.value()), *account.value()};
}

// Only y, Y and yes agree, once white space is trimmed; an empty answer counts as no, as the [y/N]
// of the question promises.
bool confirmed(const std::string& question) {
  std::string answer = trimSpace(promptLine(question));
  return answer == "y" || answer == "Y" || answer == "yes";
}

std::string plural(std::int64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

}  // namespace

std::string accountTable(const std::vector<AccountOverview>& accounts) {
  // Starts at 5, the length of the heading EMAIL, so that the header still fits when there are no
  // accounts. A longest address of 17 bytes makes the column 17 wide.
  std::size_t emailWidth = 5;
  for (const AccountOverview& account : accounts) emailWidth = std::max(emailWidth, account.email.size());
  std::string out = padRight("EMAIL", emailWidth) + "  " + padLeft("FILES", 7) + "  " + padLeft("BYTES", 12) +
                    "  " + padLeft("SESSIONS", 8) + "  LAST ACTIVITY\n";
  for (const AccountOverview& account : accounts) {
    // The widths 7, 12 and 8 and the gaps of two spaces repeat those of the header line; changed
    // on one side alone, the columns no longer line up.
    out += padRight(account.email, emailWidth) + "  " + padLeft(std::to_string(account.files), 7) + "  " +
           padLeft(std::to_string(account.bytes), 12) + "  " + padLeft(std::to_string(account.sessions), 8) +
           "  " + utcTime(account.lastActivity) + "\n";
  }
  return out;
}

std::string accountJson(const std::vector<AccountOverview>& accounts) {
  // Made as an array from the start: with no accounts this prints [], where a default json value
  // would print null.
  nlohmann::json list = nlohmann::json::array();
  for (const AccountOverview& account : accounts) {
    list.push_back({{"email", account.email},
                    {"files", account.files},
                    {"bytes", account.bytes},
                    {"sessions", account.sessions},
                    {"lastActivity", utcTime(account.lastActivity)}});
  }
  // An address is kept as registered: bytes that are not UTF-8 go out as
  // U+FFFD rather than failing the whole list.
  return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

int listAccountsCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  auto start = startCommand({"list-accounts", false, {{"--json", false}}, kListUsage}, args, getEnv);
  // A status that is set means the command ends here, with that as its exit status.
  if (start.status) return *start.status;
  auto store = openExistingStore(start.args.settings);
  if (!store.ok()) return commandFailed(store.error().text, 1);
  auto accounts = store.value()->listAccounts();
  if (!accounts.ok()) return commandFailed(accounts.error().text, 1);
  bool json = start.args.options.count("--json") > 0;
  std::string text = json ? accountJson(accounts.value()) : accountTable(accounts.value());
  // Written with fputs because the text holds addresses: as a printf format, a percent sign in one
  // would be read as a conversion.
  std::fputs(text.c_str(), stdout);
  return 0;
}

int removeAccountCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  auto start = startCommand({"remove-account", true, {{"--yes", false}}, kRemoveUsage}, args, getEnv);
  if (start.status) return *start.status;
  const std::string& email = start.args.words.front();
  bool yes = start.args.options.count("--yes") > 0;
  // Settled before the store is opened, with 2, the status of a bad option, since what is lacking
  // is --yes.
  if (!yes && !::isatty(STDIN_FILENO)) {
    return commandFailed("remove-account asks before it removes; without a terminal to ask on, give --yes", 2);
  }
  auto found = findAccount(start.args.settings, email);
  if (!found.ok()) return commandFailed(found.error().text, 1);
  // Both references point into found, which has to stay in place until account.email is printed at
  // the end.
  Store& store = *found.value().store;
  const Account& account = found.value().account;
  if (!yes) {
    // The counts serve only the question, so --yes does without this listing.
    auto accounts = store.listAccounts();
    if (!accounts.ok()) return commandFailed(accounts.error().text, 1);
    // Matched by id, the same value that removeAccount is given below.
    auto overview = std::find_if(accounts.value().begin(), accounts.value().end(),
                                 [&](const AccountOverview& listed) { return listed.id == account.id; });
    std::string holds = overview == accounts.value().end()
                            ? ""
                            : " with its " + plural(overview->files, "file", "files") + " (" +
                                  plural(overview->bytes, "byte", "bytes") + ") and " +
                                  plural(overview->sessions, "session", "sessions");
    // A no ends with 1 rather than 0, so that a caller does not take it for a removal.
    if (!confirmed("Remove the account " + account.email + holds + "? This cannot be undone. [y/N] ")) {
      std::puts("Nothing removed.");
      return 1;
    }
  }
  auto removed = store.removeAccount(account.id);
  if (!removed.ok()) return commandFailed(removed.error().text, 1);
  // The account can go while the question waits for its answer, so a removal that finds nothing is
  // reported and not taken for success.
  if (removed.value() == Outcome::missing) {
    return commandFailed("the account " + email + " was removed meanwhile", 1);
  }
  std::printf("Removed the account %s.\n", account.email.c_str());
  return 0;
}

int endSessionsCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  auto start = startCommand({"end-sessions", true, {}, kEndSessionsUsage}, args, getEnv);
  if (start.status) return *start.status;
  // An address without an account fails here, before any session is touched.
  auto found = findAccount(start.args.settings, start.args.words.front());
  if (!found.ok()) return commandFailed(found.error().text, 1);
  if (auto err = found.value().store->endAllSessions(found.value().account.id); !err.ok()) {
    return commandFailed(err.error().text, 1);
  }
  std::printf("Ended every session of %s: each of its machines must log in again.\n",
              found.value().account.email.c_str());
  return 0;
}

}  // namespace server
