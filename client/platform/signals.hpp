// The ways a person stops the client from outside its dialogue, and the changes of the window,
// as each system gives them. What the client then does (close_notify when a connection stands,
// nothing printed, the exit status) is the same everywhere and lives above, in signal_exit.cpp.
//
// POSIX (posix/signals.cpp): SIGINT and SIGTERM stop the run with 128 plus the signal's number
// (130, 143); SIGWINCH reports a new window size. The signals are blocked in every thread and
// taken by one thread of their own with sigwait, so the callbacks run as ordinary code, with
// locks, rather than in a signal handler.
// Windows (windows/signals.cpp): the console's control handler, which Windows runs on a thread
// of its own. Ctrl-C and Ctrl-Break stop the run with 130, as SIGINT does; closing the console
// (and a log-off or shut-down) with 129, as a hangup would, within the few seconds that Windows
// waits. Windows has no window-size signal: the editor takes the console's resize events.
#pragma once

namespace roomchat {

struct SignalEvents {
    // A stop from outside, with the exit status the run ends with. It should end the process
    // (endProcess); should it return, the process ends with that status all the same.
    void (*stop)(int exitStatus) = nullptr;
    // The window changed size (POSIX only).
    void (*resized)() = nullptr;
};

// Starts watching. Call first in main, before any other thread starts (on POSIX threads inherit
// the blocked set). False when the system's default actions stay.
bool watchSystemSignals(const SignalEvents& events);

// Ends the process at once with the status: no destructors and no exit handlers, since other
// threads may still be running.
[[noreturn]] void endProcess(int status);

}  // namespace roomchat
