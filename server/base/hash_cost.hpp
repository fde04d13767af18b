// How much work a password hash costs. Tests lower it to keep the suite fast;
// the command line offers only the real cost.
#pragma once

namespace server {

enum class HashCost { interactive, minimal };

}  // namespace server
