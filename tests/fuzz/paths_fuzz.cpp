// Home-relative form and expansion on any path and home directory: an
// absolute path put in home-relative form expands back to itself, expansion
// gives clean paths, and cleaning is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/paths.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  std::string home = input.ConsumeRandomLengthString(64);
  std::string typed = input.ConsumeRemainingBytesAsString();
  std::string detail = "home [" + home + "] path [" + typed + "]";

  std::string cleaned = cleanPath(typed);
  FUZZ_CHECK(cleanPath(cleaned) == cleaned, detail);
  FUZZ_CHECK(!cleaned.empty(), detail);
  FUZZ_CHECK(cleaned.find("//") == std::string::npos, detail);
  FUZZ_CHECK(cleaned == "/" || cleaned.back() != '/', detail);

  // An absolute path, as the working directory would make it.
  std::string absolute = cleanPath("/" + typed);
  std::string relative = replaceHomePrefix(absolute, home);
  FUZZ_CHECK(relative == absolute || relative[0] == '~', detail + " form [" + relative + "]");
  Result<std::string> expanded = expandHomeIn(relative, home);
  FUZZ_CHECK(expanded.ok(), detail + " form [" + relative + "]");
  FUZZ_CHECK(expanded.value() == absolute,
             detail + " form [" + relative + "] expanded [" + expanded.value() + "]");

  // Expansion of anything: unchanged, refused, or a clean path. The home
  // directory is never empty: an empty HOME is passed over.
  if (home.empty()) return 0;
  Result<std::string> anyExpanded = expandHomeIn(typed, home);
  if (typed.empty() || typed[0] != '~') {
    FUZZ_CHECK(anyExpanded.ok() && anyExpanded.value() == typed, detail);
  } else if (anyExpanded.ok()) {
    FUZZ_CHECK(cleanPath(anyExpanded.value()) == anyExpanded.value(), detail);
  } else {
    FUZZ_CHECK(anyExpanded.error().text == "cannot expand user-specific home dir", anyExpanded.error().text);
  }
  return 0;
}
