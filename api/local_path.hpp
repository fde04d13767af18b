// The local path chosen from an answer at the path prompts of pull and update.
#pragma once

#include <string>

#include "platform/paths.hpp"

namespace api {

// An empty answer takes the service's default path unchanged; an answer that
// begins with "~" is kept as typed; any other answer is recorded in
// home-relative form. `answer` is already trimmed.
inline std::string chooseLocalPath(const std::string& answer, const std::string& defaultPath) {
  if (answer.empty()) return defaultPath;
  if (answer[0] == '~') return answer;
  return homeRelativeForm(answer);
}

}  // namespace api
