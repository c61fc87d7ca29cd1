// Ctrl-C, Ctrl-Break and the closing of the console window on Windows: the console's control
// handler, which Windows runs on a thread of its own, so what it does runs as ordinary code,
// with locks. Windows has no window-size signal; the editor takes the console's resize events.
#include "signals.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <windows.h>

#include "console_io.hpp"
#include "terminal.hpp"

namespace roomchat {

namespace {

constexpr UINT kExitInterrupted = 130;   // Ctrl-C and Ctrl-Break, as SIGINT on Linux
constexpr UINT kExitWindowClosed = 129;  // the window closed, as a hangup (SIGHUP) on Linux

// Taken by the handler when an event ends the run and never given back. A failure that its
// closing of the connection causes would end the run with its own status; the exit handler
// below waits on this lock instead, until the handler ends the process (bounded: the
// terminal's lock and close_notify get a second each).
std::mutex exitLock;
std::atomic<bool> exiting{false};

void waitForControlExit() {
    if (exiting.load()) {
        exitLock.lock();
    }
}

std::mutex connectionLock;
std::shared_ptr<Connection> openConnection;  // guarded by connectionLock

BOOL WINAPI onControl(DWORD event) {
    UINT status = 0;
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            status = kExitInterrupted;
            break;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            status = kExitWindowClosed;
            break;
        default:
            return FALSE;
    }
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
    // No destructors and no exit handlers: other threads are still running.
    TerminateProcess(GetCurrentProcess(), status);
    return TRUE;
}

}  // namespace

void watchSignals() {
    if (stdoutIsTerminal()) {
        readWindowSize();
    }
    if (SetConsoleCtrlHandler(onControl, TRUE)) {
        std::atexit(waitForControlExit);
    }
}

void closeOnSignal(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(connectionLock);
    openConnection = connection;
}

}  // namespace roomchat
