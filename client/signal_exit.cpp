#include "client/signal_exit.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "client/line_editor.hpp"
#include "client/platform/console_io.hpp"
#include "client/platform/signals.hpp"
#include "client/window_size.hpp"

namespace roomchat {

namespace {

// Taken by the thread that ends the run on a stop and never given back. A failure that its
// closing of the connection causes would end the run with its own status; the exit handler
// below waits on this lock instead, until that thread ends the process (bounded: the terminal's
// lock and close_notify get a second each).
std::mutex exitLock;
std::atomic<bool> exiting{false};

void waitForSignalExit() {
    if (exiting.load()) {
        exitLock.lock();
    }
}

std::mutex connectionLock;
std::shared_ptr<Connection> openConnection;  // guarded by connectionLock

}  // namespace

void exitOnSignal(int exitStatus) {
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
    endProcess(exitStatus);
}

void watchSignals() {
    if (stdoutIsTerminal()) {
        readWindowSize();
    }
    SignalEvents events;
    events.stop = exitOnSignal;
    events.resized = resizeEditor;
    if (watchSystemSignals(events)) {
        std::atexit(waitForSignalExit);
    }
}

void closeOnSignal(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionLock);
    openConnection = connection;
}

}  // namespace roomchat
