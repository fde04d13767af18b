// forget: a key no longer tracked on this machine, with no request sent.
#include "api/state.hpp"
#include "api/tracking.hpp"
#include "config/config.hpp"

namespace api {

Result<std::string> Forget(const std::string& key) {
  Result<config::configuration> loaded = config::Load();
  if (!loaded.ok()) return loaded.error();
  config::configuration& conf = loaded.value();
  Result<config::ConfigurationConfig> entry = config::DotfileInfo(conf, key);
  if (!entry.ok()) return Error{key + " is not tracked on this machine."};
  // Every entry of the key: a second one would otherwise be tracked in its place.
  while (config::DotfileInfo(conf, key).ok()) config::removeEntry(conf, key);
  if (Status stored = config::Store(conf); !stored.ok()) return stored.error();
  forgetSynced(key);
  return entry.value().Path;
}

}  // namespace api
