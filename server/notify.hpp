// Tells systemd, when it started the service with Type=notify, that the
// service is ready (listening) or stopping. Without libsystemd at build time,
// or when not run by systemd (no NOTIFY_SOCKET), both do nothing.
#pragma once

namespace server {

// Sends READY=1: the listening socket is open and requests are served.
void notifyReady();

// Sends STOPPING=1: the service has begun to shut down.
void notifyStopping();

}  // namespace server
