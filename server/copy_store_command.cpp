/*
 * Turns the command line into two store URLs, checks both, and hands them to copyStore, which does
 * the work. Wrong arguments end with status 2 before the secrets are set up or a store is touched;
 * a failure after that gives 1. The two URLs pass through redactDatabaseUrl before they are
 * printed in the outcome.
 */
#include "server/copy_store_command.hpp"

#include <cstdio>
#include <utility>

#include "server/base/secrets.hpp"
#include "server/store/copy_store.hpp"
#include "server/store/database_url.hpp"

namespace server {
namespace {

constexpr const char* kUsage =
    "Usage: vorly-server copy-store --from URL --to URL\n"
    "\n"
    "Copies every account, session, reset token, file and kept version into an\n"
    "empty store, and checks the copy by the rows' counts and a SHA-256 over all\n"
    "of them. URL: sqlite:PATH or postgresql://... Run it with the service\n"
    "stopped.\n";

int refuse(const std::string& text) {
  std::fprintf(stderr, "vorly-server: copy-store: %s\n", text.c_str());
  return 2;
}

}  // namespace

int runCopyStore(const std::vector<std::string>& args) {
  std::string from, to;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (name == "--help" || name == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (auto equals = name.find('='); equals != std::string::npos) {
      // Only the first "=" splits, so "--to=sqlite:a=b" gives the value "sqlite:a=b". The value is
      // taken out before resize drops it from the name.
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      // The next argument is the value whatever it looks like. An option that comes last keeps an
      // empty value, which the check after the loop refuses.
      value = args[++i];
    }
    if (name == "--from") {
      from = value;
    } else if (name == "--to") {
      to = value;
    } else {
      return refuse("unknown option \"" + name + "\": it takes --from URL and --to URL");
    }
  }
  if (from.empty() || to.empty()) return refuse("both --from URL and --to URL are needed");
  for (auto [url, option] : {std::pair{&from, "--from"}, std::pair{&to, "--to"}}) {
    if (auto parsed = parseDatabaseUrl(*url, option); !parsed.ok()) return refuse(parsed.error().text);
  }
  if (auto err = initSecrets(); !err.ok()) {
    std::fprintf(stderr, "vorly-server: %s\n", err.error().text.c_str());
    return 1;
  }
  auto copied = copyStore(from, to);
  if (!copied.ok()) {
    std::fprintf(stderr, "vorly-server: copy-store: %s\n", copied.error().text.c_str());
    return 1;
  }
  const StoreTally& tally = copied.value().tally;
  std::string fromShown = redactDatabaseUrl(from), toShown = redactDatabaseUrl(to);
  // A target that already holds the whole copy counts as success too, so running a finished copy
  // again ends with 0.
  if (copied.value().foundComplete) {
    std::printf("%s already held a whole copy of %s: %s.\n", toShown.c_str(), fromShown.c_str(),
                describe(tally).c_str());
  } else {
    std::printf("Copied from %s to %s: %s.\n", fromShown.c_str(), toShown.c_str(), describe(tally).c_str());
  }
  std::printf("Both hold the same rows: SHA-256 %s\n", tally.digest.c_str());
  return 0;
}

}  // namespace server
