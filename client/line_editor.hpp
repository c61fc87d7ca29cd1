// The line editor for a person at a terminal, and the one lock that keeps it and every print
// made while it runs apart. The editor itself differs between systems and sits below, behind
// platform/editor.hpp: GNU readline on POSIX, a small editor of its own over the console's key
// events on Windows. The rules it keeps are here, once:
//
// - One lock covers the editor and every print made while it may run: the receive thread prints
//   a piece by taking the edited line off the screen, writing the piece and drawing the line
//   again, all under the lock, and the main thread holds it only while the editor takes keys
//   already typed. Sending a typed line happens outside the lock, so a slow server never stops
//   the screen or the exit on Ctrl-C.
// - Set-up answers are secrets and never enter the history; the chat's lines do.
#pragma once

#include <string>
#include <string_view>

#include "client/platform/console_io.hpp"
#include "shared/result.hpp"

namespace roomchat {

// What the editor is for: the set-up answers, which never enter the history, or the chat,
// whose lines do.
enum class EditorUse { setUp, chat };

// Starts the editor, or turns a running one to a new use.
Status startEditor(EditorUse use);

// The prompt of a new question, already on the screen: the editor draws the answer after it.
void showPrompt(std::string_view prompt);

// The next line typed, without its line end (in the chat it then enters the history); the end
// of stream (endOfStream()) at the end-of-input key on an empty line or the end of input. Waits
// for keys outside the lock. When the waker is woken first, fails at once with the text "woken".
Result<std::string> editLine(const Waker* waker = nullptr);

// Gives the terminal back as it was before startEditor. With eraseLine the line being typed is
// taken off the screen first, so that what was printed above it is the last thing shown.
void stopEditor(bool eraseLine = false);

// Prints text in one write. While the editor runs the text appears above the edited line,
// ending with a line feed so the line is drawn again at the start of a row.
void printAboveEditor(std::string_view text);

// Reads the new window size and draws the edited line again for it.
void resizeEditor();

// For an exit on a stop: waits a bounded time for the lock and keeps it, so nothing is drawn
// afterwards, and puts the terminal back in the mode it had before the editor started.
void releaseTerminalForExit();

}  // namespace roomchat
