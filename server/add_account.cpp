/*
 * Creates one account from the command line, without going through a running service.
 * addAccountCommand checks the arguments and parses the settings, readPassword takes the password
 * from the terminal or standard input, and addAccount validates, hashes and stores it. Every
 * refusal travels back as an error text, which the front end prints and turns into an exit status.
 */
#include "server/add_account.hpp"

#include <cstdio>
#include <iostream>
#include <unistd.h>

#include <sodium.h>

#include "platform/prompt.hpp"
#include "platform/text.hpp"
#include "server/base/secrets.hpp"
#include "server/command_args.hpp"
#include "server/data_folder.hpp"
#include "server/layer_settings.hpp"
#include "server/service/validation.hpp"
#include "server/store/open_store.hpp"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: vorly-server add-account EMAIL [--data DIR | --database URL]\n"
    "\n"
    "Makes an account in the store of the service's settings, for a service\n"
    "whose registration is closed. The password is typed without echo on a\n"
    "terminal, or is the first line of standard input (at least 8 characters).\n";


// Trimmed at both ends, as the client trims what a user types at login.
std::string readPassword(const std::string& email) {
  // Asked of standard input alone, so a pipe gets no prompt even when the output is a terminal.
  if (::isatty(STDIN_FILENO)) {
    std::string typed = promptHidden("Password for " + email + ": ");
    std::fputs("\n", stdout);
    std::fflush(stdout);
    std::string password = trimSpace(typed);
    // trimSpace gave a separate string, so the untrimmed one is wiped here; the caller owns the
    // other.
    sodium_memzero(typed.data(), typed.size());
    return password;
  }
  std::string line;
  // At the end of input the line stays empty, and addAccount then refuses it as too short.
  std::getline(std::cin, line);
  std::string password = trimSpace(line);
  sodium_memzero(line.data(), line.size());
  return password;
}


}  // namespace

Status addAccount(const Settings& settings, const std::string& email, std::string password) {
  if (!isValidEmail(email)) return Error{"\"" + email + "\" is not a valid email address"};
  if (characterCount(password) < kMinPasswordCharacters) {
    // The 8 is spelled out here and in kUsage, so both must change along with the constant.
    return Error{"the password must be at least 8 characters long"};
  }
  if (auto err = initSecrets(); !err.ok()) return err;
  auto hash = hashPassword(password, settings.hashCost);
  // Wiped before the result is looked at, so that a failed hash leaves no password behind either.
  sodium_memzero(password.data(), password.size());
  if (!hash.ok()) return hash.error();
  // No lock of the data folder: the service may be running, and the one
  // change goes through the database's own locking.
  if (auto err = checkEarlierStore(settings); !err.ok()) return err;
  auto store = openStore(storeSettingsOf(settings));
  if (!store.ok()) return store.error();
  // The folded address goes in beside the address as typed.
  auto created = store.value()->createAccount(foldEmail(email), email, hash.value(), "");
  if (!created.ok()) return created.error();
  // The store itself working is settled above; these outcomes are its answers to a request it
  // understood.
  switch (created.value()) {
    case Outcome::done: return Status::success();
    case Outcome::conflict: return Error{"an account with the address " + email + " exists already"};
    case Outcome::noRoom: return Error{"the disk of " + settings.dataDir + " is full"};
    default: return Error{"the account could not be made"};
  }
}

int addAccountCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  if (!args.empty() && (args.front() == "--help" || args.front() == "-h")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The address must come first: "--data DIR EMAIL" is refused here, since the first argument
  // starts with a dash.
  if (args.empty() || args.front().rfind("-", 0) == 0) {
    return commandFailed("add-account wants an email address: vorly-server add-account EMAIL [options]", 2);
  }
  const std::string& email = args.front();
  auto parsed = parseSettings(std::vector<std::string>(args.begin() + 1, args.end()), getEnv);
  if (!parsed.ok()) return commandFailed(parsed.error().text, 2);
  if (parsed.value().help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // The settings are parsed by now, so a mistyped option is reported before a password is asked
  // for.
  if (auto err = addAccount(parsed.value().settings, email, readPassword(email)); !err.ok()) {
    return commandFailed(err.error().text, 1);
  }
  std::printf("Made the account %s.\n", email.c_str());
  return 0;
}

}  // namespace server
