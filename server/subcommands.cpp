/*
 * Looks the first argument up in one constant table and hands the remaining arguments to that
 * row's function, whose return value becomes the exit status. The help text is built from the same
 * table, so a row added there can be run and is listed without further changes.
 */
#include "server/subcommands.hpp"

#include <string_view>

#include "server/account_commands.hpp"
#include "server/add_account.hpp"
#include "server/backup.hpp"
#include "server/copy_store_command.hpp"

namespace server {
namespace {

struct Subcommand {
  std::string_view word;
  std::string_view synopsis;  // after the word
  std::string_view summary;
  int (*run)(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);
};

// Adapts runCopyStore, which takes no environment lookup, to the function type that the table
// holds.
int copyStoreFront(const std::vector<std::string>& args, const EnvironmentLookup&) { return runCopyStore(args); }

constexpr Subcommand kSubcommands[] = {
    {"add-account", "EMAIL", "make an account, the password from standard input", addAccountCommand},
    {"list-accounts", "[--json]", "list the accounts with their files, bytes and sessions", listAccountsCommand},
    {"remove-account", "EMAIL [--yes]", "remove an account with everything it holds", removeAccountCommand},
    {"end-sessions", "EMAIL", "end every session of an account", endSessionsCommand},
    {"backup", "--to FILE", "a checked copy of the SQLite store, made while it serves", backupCommand},
    {"copy-store", "--from URL --to URL", "copy a whole store into an empty one", copyStoreFront},
};

}  // namespace

std::optional<int> runSubcommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv) {
  // The loop reads args.front(), which needs at least one argument.
  if (args.empty()) return std::nullopt;
  for (const Subcommand& command : kSubcommands) {
    // The word must match exactly. The front end gets a new vector without it: {"backup", "--to",
    // "f"} calls backupCommand with {"--to", "f"}.
    if (command.word == args.front()) return command.run({args.begin() + 1, args.end()}, getEnv);
  }
  return std::nullopt;
}

std::string subcommandsHelp() {
  std::string text =
      "Sub-commands, on the store of --data or --database (each explains itself\n"
      "with --help):\n";
  for (const Subcommand& command : kSubcommands) {
    text += "  vorly-server " + std::string(command.word) + " " + std::string(command.synopsis) + "\n      " +
            std::string(command.summary) + "\n";
  }
  return text;
}

}  // namespace server
