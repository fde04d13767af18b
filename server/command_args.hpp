// The arguments of a sub-command: its words (an email address), its own
// options (--json, --to FILE), and the service's options after them, which
// name the store (--data, --database) as they do for the service.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "server/settings.hpp"

namespace server {

struct CommandOption {
  std::string_view name;  // with its dashes, as in "--json"
  bool takesValue = false;
};

struct CommandArgs {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;  // the own options given; "" for a flag
  Settings settings;
  bool help = false;  // --help or -h: print the usage, nothing else
};

// Reads `args` over the environment. Every option not in `own` is one of
// the service's, which all take a value.
Result<CommandArgs> parseCommandArgs(const std::vector<std::string>& args, const std::vector<CommandOption>& own,
                                     const EnvironmentLookup& getEnv);

// What a command is given: its word, whether it takes an email address,
// its own options, and its usage for --help.
struct CommandForm {
  std::string_view word;
  bool takesEmail = false;
  std::vector<CommandOption> own;
  const char* usage = "";
};

// The arguments, or the exit status the command ends with at once: 0
// after printing its usage for --help, 2 (with the reason on standard
// error) for wrong arguments or a wrong number of words.
struct CommandStart {
  std::optional<int> status;
  CommandArgs args;
};
CommandStart startCommand(const CommandForm& form, const std::vector<std::string>& args,
                          const EnvironmentLookup& getEnv);

// Prints "vorly-server: TEXT" on standard error and gives `status`.
int commandFailed(const std::string& text, int status);

}  // namespace server
