// How a stop from outside the dialogue ends the run, on every system and at every step, piped
// or not: Ctrl-C or SIGTERM, or the console closed on Windows (platform/signals.hpp says which
// system gives which, with which exit status). The terminal is given back, nothing more is
// printed, the connection, when one stands, is closed with close_notify, and the process ends
// with the stop's status. A new window size redraws the edited line.
#pragma once

#include <memory>

#include "client/connection.hpp"

namespace roomchat {

// Starts watching. Call first in main, before any other thread starts (on POSIX threads inherit
// the blocked set). Without it the system's default actions stay.
void watchSignals();

// The connection that such an exit closes first.
void closeOnSignal(const std::shared_ptr<Connection>& connection);

// What a stop does, as the system's watcher calls it: for tests of its effect where no system
// event can be raised.
[[noreturn]] void exitOnSignal(int exitStatus);

}  // namespace roomchat
