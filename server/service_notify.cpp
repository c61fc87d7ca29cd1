#include "server/service_notify.hpp"

#include <ctime>
#include <string>

#include <systemd/sd-daemon.h>

namespace roomchat::server {
namespace {

// sd_notify keeps NOTIFY_SOCKET in the environment (its first argument 0), so every state of the
// run reaches the manager, not only the first. A manager that is gone is no reason to stop
// serving: its answer is not looked at.
void notify(const std::string& state) {
    sd_notify(0, state.c_str());
}

}  // namespace

void notifyReady() {
    notify("READY=1");
}

void notifyReloading() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    auto usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    notify("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec));
}

void notifyStopping() {
    notify("STOPPING=1");
}

}  // namespace roomchat::server
