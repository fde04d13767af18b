#include "server/copy_store_command.hpp"

#include <cstdio>

#include "server/base/secrets.hpp"
#include "server/store/copy_store.hpp"
#include "server/store/database_url.hpp"

namespace server {

int runCopyStore(const std::vector<std::string>& args) {
  std::string from, to;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    if (auto equals = name.find('='); equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    if (name == "--from") {
      from = value;
    } else if (name == "--to") {
      to = value;
    } else {
      from.clear();
      break;
    }
  }
  if (from.empty() || to.empty()) {
    std::fputs(
        "Usage: vorly-server copy-store --from URL --to URL\n"
        "Copies every account, session, reset token, file and kept version into an empty store.\n"
        "URL: sqlite:PATH or postgresql://...\n",
        stderr);
    return 2;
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
  std::printf("Copied from %s to %s: %s.\nBoth hold the same rows: SHA-256 %s\n",
              redactDatabaseUrl(from).c_str(), redactDatabaseUrl(to).c_str(),
              describe(copied.value()).c_str(), copied.value().digest.c_str());
  return 0;
}

}  // namespace server
