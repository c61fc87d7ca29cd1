// Signals on POSIX: one thread of their own takes them with sigwait.
#include "signals.hpp"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <unistd.h>

#include "console_io.hpp"
#include "terminal.hpp"

namespace roomchat {

namespace {

// Taken by the signal thread when a signal ends the run and never given back. A failure that
// its closing of the connection causes would end the run with its own status; the exit
// handler below waits on this lock instead, until the signal thread's _exit (bounded: the
// terminal's lock and close_notify get a second each).
std::mutex exitLock;
std::atomic<bool> exiting{false};

void waitForSignalExit() {
    if (exiting.load()) {
        exitLock.lock();
    }
}

std::mutex connectionLock;
std::shared_ptr<Connection> openConnection;  // guarded by connectionLock

sigset_t watchedSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGWINCH);
    return set;
}

[[noreturn]] void exitOnSignal(int signal) {
    exitLock.lock();
    exiting.store(true);
    releaseTerminalForExit();
    // Nothing is printed from here on: closing the connection wakes a thread waiting in a
    // read, and its failure must not be reported.
    silenceOutput();
    std::shared_ptr<Connection> connection;
    {
        std::lock_guard lock(connectionLock);
        connection = openConnection;
    }
    if (connection) {
        connection->close();  // bounded: close_notify gets a second
    }
    // No destructors and no atexit work: other threads are still running.
    ::_exit(128 + signal);
}

void* signalThread(void*) {
    const sigset_t set = watchedSignals();
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (signal == SIGWINCH) {
            readWindowSize();
            resizeEditor();
            continue;
        }
        exitOnSignal(signal);
    }
}

}  // namespace

void watchSignals() {
    if (stdoutIsTerminal()) {
        readWindowSize();
    }
    sigset_t set = watchedSignals();
    sigset_t previous;
    if (pthread_sigmask(SIG_BLOCK, &set, &previous) != 0) {
        return;
    }
    std::atexit(waitForSignalExit);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, signalThread, nullptr);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
}

void closeOnSignal(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionLock);
    openConnection = connection;
}

}  // namespace roomchat
