// vorly-server's sub-commands, from one table: the word, a line for
// --help, and the front end, given the arguments after the word.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "server/settings.hpp"

namespace server {

// The exit status of the sub-command `args[0]` names, run with the rest;
// nullopt when `args` begins with no sub-command's word.
std::optional<int> runSubcommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);

// The lines of vorly-server --help that list the sub-commands.
std::string subcommandsHelp();

}  // namespace server
