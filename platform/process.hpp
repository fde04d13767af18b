// Running another program, such as diff, with this process's standard
// streams.
#pragma once

#include <string>
#include <vector>

#include "platform/error.hpp"

// Runs the program (found on PATH) with the arguments, argv[0] included, and
// waits for it: its exit status, or 128 + the signal that ended it. An error
// when it cannot be started.
Result<int> runProgram(const std::vector<std::string>& argv);
