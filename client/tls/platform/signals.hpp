// The ways a person stops the client from outside its dialogue, and the changes of the window.
// They end the run the same way at every step, piped or not: close_notify when a connection
// stands, nothing printed, and an exit status of its own.
//
// POSIX (posix/signals.cpp): SIGINT and SIGTERM, exit status 128 plus the signal's number (130,
// 143); SIGWINCH re-reads the window width and redraws the edited line. The signals are blocked
// in every thread and taken by one thread of their own with sigwait, so what they do runs as
// ordinary code, with locks, rather than in a signal handler.
// Windows (windows/signals.cpp): the console's control handler, which Windows runs on a thread
// of its own. Ctrl-C and Ctrl-Break exit with 130, as SIGINT does; closing the console window
// (and a log-off or shut-down) exits with 129, as a hangup would, within the few seconds that
// Windows waits.
#pragma once

#include <memory>

#include "connection.hpp"

namespace roomchat {

// Starts watching. Call first in main, before any other thread starts (on POSIX threads inherit
// the blocked set). Without it the system's default actions stay.
void watchSignals();

// The connection that such an exit closes first.
void closeOnSignal(const std::shared_ptr<Connection>& connection);

}  // namespace roomchat
