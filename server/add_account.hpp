// vorly-server add-account EMAIL [options]: makes an account in the
// configured data folder, for a service whose registration is closed. The
// password comes from standard input: typed without echo on a terminal, or
// the first line of a pipe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.hpp"
#include "server/settings.hpp"

namespace server {

// Makes the account with its password, without a session. Fails with the
// reason the operator reads: the address, the password, an account that
// exists, the store.
Status addAccount(const Settings& settings, const std::string& email, std::string password);

// The front end: `args` are those after "add-account". Gives the exit
// status: 0 made, 1 refused or failed, 2 a bad option.
int addAccountCommand(const std::vector<std::string>& args, const EnvironmentLookup& getEnv);

}  // namespace server
