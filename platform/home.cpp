#include "platform/home.hpp"
// Not built yet.
Result<std::string> homeDirectory() { return Error{"not built"}; }
