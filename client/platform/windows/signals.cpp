// Ctrl-C, Ctrl-Break and the closing of the console on Windows: the console's control handler,
// which Windows runs on a thread of its own, so the callback runs as ordinary code, with locks.
#include "client/platform/signals.hpp"

#include <windows.h>

namespace roomchat {

namespace {

constexpr int kExitInterrupted = 130;   // Ctrl-C and Ctrl-Break, as SIGINT on Linux
constexpr int kExitWindowClosed = 129;  // the console closed, as a hangup (SIGHUP) on Linux

SignalEvents events;  // set once, before the handler is installed

BOOL WINAPI onControl(DWORD event) {
    int status = 0;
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
    if (events.stop != nullptr) {
        events.stop(status);
    }
    endProcess(status);
}

}  // namespace

bool watchSystemSignals(const SignalEvents& watched) {
    events = watched;
    return SetConsoleCtrlHandler(onControl, TRUE) != 0;
}

void endProcess(int status) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
    // TerminateProcess of the process itself does not return; this is for the compiler.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace roomchat
