// What a Waker is on Windows: a manual-reset event, which WaitForMultipleObjects can wait on
// together with the console's input. Used by console_io.cpp and editor.cpp.
#pragma once

#include "client/platform/console_io.hpp"

namespace roomchat {

struct Waker::Native {
    HANDLE event = nullptr;
};

}  // namespace roomchat
