// The terminal, when there is one: the window width that received pieces are wrapped to, and
// the chat's line editor (GNU readline's callback interface).
//
// Readline is not thread-safe and draws the edited line itself, so one lock covers every
// readline call and every print made while the editor may run: the receive thread prints a
// piece by clearing the edited line, writing the piece and redrawing the line, all under the
// lock, and the main thread holds it only while readline takes one key. Sending a typed line
// happens outside the lock, so a slow server never stops the screen or the signal thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "result.hpp"

namespace roomchat {

// Whether standard output is a terminal, decided once.
bool stdoutIsTerminal();

// The window's width in columns, 0 when unknown. readWindowSize() takes it from the terminal
// (at the start and on SIGWINCH); the receive thread reads it for every piece.
std::size_t terminalColumns();
void readWindowSize();

// True when standard input and standard output are both terminals and TERM names a terminal
// other than "dumb".
bool editorWanted();

// Starts the editor on the chat's input. Set-up questions never run in it, so their answers
// never enter the history.
Status startEditor();

// The next line typed, which then enters the history; the end of stream (endOfStream()) at Ctrl-D
// on an empty line or the end of input. Waits for input outside the lock.
Result<std::string> editLine();

// Gives the terminal back as it was before startEditor.
void stopEditor();

// Prints text in one write. While the editor runs the text appears above the edited line,
// ending with a line feed so the line is redrawn at the start of a row.
void printAboveEditor(std::string_view text);

// Redraws the edited line for a new window size.
void resizeEditor();

// For an exit on a signal: waits a bounded time for the lock and keeps it, so nothing is drawn
// afterwards, and puts the terminal back in the mode it had before the editor started.
void releaseTerminalForExit();

}  // namespace roomchat
