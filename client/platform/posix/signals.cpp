// Signals on POSIX: one thread of their own takes them with sigwait.
#include "client/platform/signals.hpp"

#include <csignal>

#include <pthread.h>
#include <unistd.h>

namespace roomchat {

namespace {

SignalEvents events;  // set once, before the signal thread starts

// Blocking and sigwait must use the same set: a signal that is waited for but not blocked could
// still take its default action.
sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGWINCH);
    return set;
}

void* signalThread(void*) {
    const sigset_t set = watchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (signal == SIGWINCH) {
            if (events.resized != nullptr) {
                events.resized();
            }
            continue;
        }
        if (events.stop != nullptr) {
            // The stop callback runs on this thread and normally does not come back; endProcess
            // below covers the case where it is unset or returns.
            events.stop(128 + signal);
        }
        endProcess(128 + signal);
    }
}

}  // namespace

bool watchSystemSignals(const SignalEvents& watched) {
    events = watched;
    sigset_t set = watchedSignals();
    sigset_t previous;
    // Blocked before the thread is created, so that the thread inherits the mask; a SIGTERM that
    // arrives in between stays pending until sigwait takes it.
    if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
        return false;
    }
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, signalThread, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        // With no thread to take them, blocked signals would stay pending and Ctrl-C would do
        // nothing, so the caller's mask comes back.
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return false;
    }
    return true;
}

void endProcess(int status) {
    ::_exit(status);
}

}  // namespace roomchat
