// The terminal, when there is one: the window width that received messages are wrapped to, and
// the line editor (GNU readline's callback interface) for the set-up answers and the chat.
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

#include "console.hpp"
#include "result.hpp"

namespace roomchat {

// Whether standard output is a terminal, decided once.
bool stdoutIsTerminal();

// The window's width in columns, 0 when unknown. readWindowSize() takes it from the terminal
// (at the start and on SIGWINCH); the receive thread reads it for every message.
std::size_t terminalColumns();
void readWindowSize();

// True when standard input and standard output are both terminals, decided once: a person at a
// terminal runs the client, with or without the editor.
bool inTerminal();

// True when standard input and standard output are both terminals and TERM names a terminal
// other than "dumb".
bool editorWanted();

// What the editor is for: the set-up answers, which are secrets and never enter the history, or
// the chat, whose lines do.
enum class EditorUse { setUp, chat };

// Starts the editor, or turns a running one to a new use.
Status startEditor(EditorUse use);

// The next line typed (in the chat it then enters the history); the end of stream
// (endOfStream()) at Ctrl-D on an empty line or the end of input. Waits for input outside the
// lock. When wakeFd becomes readable first, fails at once with the text "woken".
Result<std::string> editLine(int wakeFd = -1);

// Gives the terminal back as it was before startEditor. With eraseLine the line being typed is
// taken off the screen first, so that what was printed above it is the last thing shown.
void stopEditor(bool eraseLine = false);

// The set-up's words in a terminal, handed out a byte at a time from whole lines: edited lines
// when the editor is wanted, otherwise lines as the terminal's own line discipline gives them
// (read a byte at a time, so no later line is taken). Each question's prompt is passed on, so
// the editor draws the answer after it.
class TerminalLines final : public ByteSource {
  public:
    Result<int> nextByte() override;
    void prompted(std::string_view prompt) override;

    // What the last line read still holds after the bytes taken, without its line feed.
    std::string_view leftover() const;

  private:
    Result<std::string> nextLine();

    std::string line_;
    std::size_t taken_ = 0;
    bool atEnd_ = false;
    bool newQuestion_ = true;
    std::string prompt_;
};

// Prints text in one write. While the editor runs the text appears above the edited line,
// ending with a line feed so the line is redrawn at the start of a row.
void printAboveEditor(std::string_view text);

// Redraws the edited line for a new window size.
void resizeEditor();

// For an exit on a signal: waits a bounded time for the lock and keeps it, so nothing is drawn
// afterwards, and puts the terminal back in the mode it had before the editor started.
void releaseTerminalForExit();

}  // namespace roomchat
