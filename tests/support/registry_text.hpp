// The registry file's bytes as vorly writes them, for tests that set one up
// or check the one a run left.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Key and path of each entry, in order.
using Entries = std::vector<std::pair<std::string, std::string>>;

// A registry text in vorly's layout. Keys and paths must need no JSON escape.
inline std::string registryText(const std::string& token, const Entries& entries) {
  std::string text = "{\n  \"accessToken\": \"" + token + "\",\n  \"configs\": ";
  if (entries.empty()) return text + "[]\n}";
  text += "[\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    text += "    {\n      \"key\": \"" + entries[i].first + "\",\n      \"path\": \"" + entries[i].second +
            "\"\n    }";
    text += i + 1 < entries.size() ? ",\n" : "\n";
  }
  return text + "  ]\n}";
}

}  // namespace testing_support
