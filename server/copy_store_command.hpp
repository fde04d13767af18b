// vorly-server copy-store --from URL --to URL: copies one store into
// another, empty one. Run it with the service stopped.
#pragma once

#include <string>
#include <vector>

namespace server {

// The subcommand, given the arguments after "copy-store": prints the
// outcome and gives the exit status (2 for wrong arguments).
int runCopyStore(const std::vector<std::string>& args);

}  // namespace server
