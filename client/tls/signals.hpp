// SIGINT and SIGTERM end the run the same way at every step, piped or not: close_notify when a
// connection stands, nothing printed, exit status 128 plus the signal's number (130, 143).
// SIGWINCH re-reads the window width and redraws the edited line.
//
// The signals are blocked in every thread and taken by one thread of their own with sigwait,
// so what they do runs as ordinary code, with locks, rather than in a signal handler.
#pragma once

#include <memory>

#include "connection.hpp"

namespace roomchat {

// Blocks the signals and starts the signal thread. Call first in main, before any other thread
// starts, since threads inherit the blocked set. Without the thread the signals keep their
// default actions.
void watchSignals();

// The connection that a signal closes before the exit.
void closeOnSignal(const std::shared_ptr<Connection>& connection);

}  // namespace roomchat
