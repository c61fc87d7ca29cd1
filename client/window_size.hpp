// The window's width in columns, that received messages are wrapped to and the line editor draws
// in. Below both the terminal's set-up lines and the editor, which read it again as the window
// changes.
#pragma once

#include <cstddef>

namespace roomchat {

// The window's width in columns, 0 when unknown. readWindowSize() takes it from the terminal
// (at the start and whenever the window changes); the receive thread reads it for every message.
std::size_t terminalColumns();
void readWindowSize();

}  // namespace roomchat
