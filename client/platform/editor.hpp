// The system's line editor, under the rules of line_editor.cpp: GNU readline's callback
// interface on POSIX (posix/editor.cpp), a small editor of its own over the console's key
// events on Windows (windows/editor.cpp). line_editor.cpp holds the lock over the editor and
// every print, and decides when the editor runs; every call here but editorAvailable and
// waitForKeys is made with that lock held, and the events are reported from inside takeKeys,
// under it too.
#pragma once

#include <string>
#include <string_view>

#include "client/platform/console_io.hpp"
#include "shared/result.hpp"

namespace roomchat {

// What the editor reports while it takes keys.
struct EditorEvents {
    // Enter: the line typed, without its line end. It is already in the history when the
    // editor keeps one.
    void (*lineTyped)(std::string line) = nullptr;
    // The end-of-input key on an empty line, or the end of the input itself. The editor takes
    // no more keys until it is opened again.
    void (*inputEnded)() = nullptr;
    // The window changed size (Windows: a resize event among the keys); the editor draws the
    // line again for the new size itself, after this.
    void (*resized)() = nullptr;
};

// Whether the terminal can run the editor (a TERM other than "dumb"; a console that takes VT
// sequences). Asked only when standard input and output are both terminals.
bool editorAvailable();

// Takes the terminal: keys one at a time, not echoed, the modes before saved. The line starts
// empty, with no prompt, after the cursor.
Status openEditor(const EditorEvents& events);

// Whether the lines typed from now on enter the history.
void keepHistory(bool keep);

// The prompt of a new question, already on the screen with the cursor after it.
void setPrompt(std::string_view prompt);

// Without the lock: waits until keys can be taken (true) or the waker, if any, is woken
// (false).
Result<bool> waitForKeys(const Waker* waker);

// Feeds the keys that wait to the editor, which reports through the events.
Status takeKeys();

// Before a wait for keys: the line is on the screen.
void showLineForKeys();

// Takes the edited line off the screen, and later draws it again below what was printed in
// between. Each appends what it draws to `out`, or writes `out` first and then draws itself;
// the caller writes what `out` holds at the end, so that the whole can leave in one write.
void hideLine(std::string& out);
void showLine(std::string& out);

// Draws the line again for a new window size.
void redrawLine();

// Gives the terminal back as it was before openEditor. After the end of input the line is no
// longer on the screen; before it, with eraseLine it is taken off the screen first.
void closeEditor(bool ended, bool eraseLine);

// For an exit on a stop: only the terminal's modes as they were before openEditor.
void restoreTerminalModes();

}  // namespace roomchat
