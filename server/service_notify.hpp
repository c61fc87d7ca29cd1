// What the service manager is told of the server's state, through sd_notify(3): ready, reloading,
// stopping. Under systemd with Type=notify or Type=notify-reload the unit's start, reload and stop
// wait on these; without NOTIFY_SOCKET in the environment every call does nothing.
#pragma once

namespace roomchat::server {

// The server accepts connections (and, in a cluster, has joined it); also the end of a reload.
void notifyReady();
// A reload has begun. Carries the monotonic clock as systemd 253 and later want for
// Type=notify-reload; older managers ignore it.
void notifyReloading();
// The server has begun to stop.
void notifyStopping();

}  // namespace roomchat::server
