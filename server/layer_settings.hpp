// What each layer takes of the service's settings: each gets a small struct
// of its own, filled in here from the one table of options, so that no
// layer below the top sees the whole.
#pragma once

#include "server/http/transport_settings.hpp"
#include "server/service/context.hpp"
#include "server/settings.hpp"
#include "server/store/open_store.hpp"

namespace server {

// The hashes at once when the settings leave it open: one per core, at most
// this many.
inline constexpr std::size_t kDefaultMostHashesAtOnce = 4;

TransportSettings transportSettingsOf(const Settings& settings);
StoreSettings storeSettingsOf(const Settings& settings);
ServiceSettings serviceSettingsOf(const Settings& settings);

}  // namespace server
