#include "server/notify.hpp"

#ifdef VORLY_WITH_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace server {
namespace {

// A failed notification is not an error of the service: systemd then
// judges it by its own time-outs.
void notify([[maybe_unused]] const char* state) {
#ifdef VORLY_WITH_LIBSYSTEMD
  (void)sd_notify(0, state);
#endif
}

}  // namespace

void notifyReady() { notify("READY=1"); }

void notifyStopping() { notify("STOPPING=1"); }

}  // namespace server
