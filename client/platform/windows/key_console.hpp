// Where the Windows editor takes its keys and puts its drawing: the process's console, or, in
// the editor's screen tests, a fake console that hands out key records written down beforehand
// and passes the editor's VT output on to a screen model.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <windows.h>

#include "shared/result.hpp"

namespace roomchat {

class KeyConsole {
  public:
    virtual ~KeyConsole() = default;

    // Keys one at a time and not echoed, Ctrl-C to the control handler, VT sequences drawn;
    // the modes before are saved for restoreModes.
    virtual Status takeKeyModes() = 0;
    virtual void restoreModes() = 0;

    // Waits until input events wait (true) or the event, when not null, is set (false).
    virtual Result<bool> waitForEvents(HANDLE wakeEvent) = 0;
    // The next input event, std::nullopt when none waits.
    virtual Result<std::optional<INPUT_RECORD>> nextEvent() = 0;

    // The window's width in columns now; 0 when unknown.
    virtual std::size_t columns() = 0;
    virtual void write(std::string_view text) = 0;
};

// The process's own console, through standard input and output.
KeyConsole& systemConsole();

// From now on the editor works on `console` (which must outlive its use): for the tests.
void useKeyConsole(KeyConsole& console);

}  // namespace roomchat
