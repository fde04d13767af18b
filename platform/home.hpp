// The user's home directory: $HOME when set and not empty, otherwise the
// current user's entry in the user database, otherwise what a shell reaches
// with a bare "cd". The first answer is remembered for the rest of the run;
// a failed lookup is tried again at the next call.
#pragma once

#include <string>

#include "platform/error.hpp"

Result<std::string> homeDirectory();
