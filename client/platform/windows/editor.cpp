// The line editor on Windows: a small editor of its own over the console's key events
// (ReadConsoleInputW), drawn with VT sequences (ENABLE_VIRTUAL_TERMINAL_PROCESSING, Windows 10
// and later). Debian has no Windows build of readline or of a library like it.
//
// Keys: text, Left/Right, Home/End, Backspace/Delete, Up/Down through this run's chat lines,
// Enter, and Ctrl-Z (or Ctrl-D) on an empty line for the end of input. Ctrl-C stays with the
// console, whose control handler ends the run (signals.cpp). The lock and the rules around the
// editor are line_editor.cpp's; the console itself is behind key_console.hpp, so that tests can
// put a fake one under the editor.
//
// The edited line is drawn from the start of the row where its prompt begins: the editor knows
// how many rows down from there the cursor is, so that it can go back up, clear to the end of
// the screen and draw the line again, or take it off the screen for a message printed above it.
#include "client/platform/editor.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "client/platform/text_width.hpp"
#include "client/platform/windows/key_console.hpp"
#include "client/platform/windows/waker.hpp"
#include "shared/escape.hpp"
#include "shared/platform/system_error.hpp"

namespace roomchat {

namespace {

HANDLE consoleIn() {
    return GetStdHandle(STD_INPUT_HANDLE);
}
HANDLE consoleOut() {
    return GetStdHandle(STD_OUTPUT_HANDLE);
}

class SystemConsole final : public KeyConsole {
  public:
    Status takeKeyModes() override {
        haveSavedModes_ = GetConsoleMode(consoleIn(), &savedInput_) &&
                          GetConsoleMode(consoleOut(), &savedOutput_);
        if (!haveSavedModes_) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        // Keys one at a time, not echoed; Ctrl-C still goes to the control handler.
        const DWORD input = (savedInput_ & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT)) |
                            ENABLE_PROCESSED_INPUT | ENABLE_WINDOW_INPUT;
        const DWORD output =
            savedOutput_ | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING;
        if (!SetConsoleMode(consoleIn(), input) || !SetConsoleMode(consoleOut(), output)) {
            const DWORD error = GetLastError();
            restoreModes();
            return fail(systemErrorText(static_cast<int>(error)));
        }
        return success();
    }

    void restoreModes() override {
        if (haveSavedModes_) {
            SetConsoleMode(consoleIn(), savedInput_);
            SetConsoleMode(consoleOut(), savedOutput_);
        }
    }

    Result<bool> waitForEvents(HANDLE wakeEvent) override {
        HANDLE handles[] = {consoleIn(), wakeEvent};
        const DWORD count = wakeEvent != nullptr ? 2 : 1;
        const DWORD woke = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 + 1) {
            return false;
        }
        if (woke != WAIT_OBJECT_0) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        return true;
    }

    Result<std::optional<INPUT_RECORD>> nextEvent() override {
        DWORD waiting = 0;
        if (!GetNumberOfConsoleInputEvents(consoleIn(), &waiting)) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        if (waiting == 0) {
            return std::optional<INPUT_RECORD>{};
        }
        INPUT_RECORD record{};
        DWORD got = 0;
        if (!ReadConsoleInputW(consoleIn(), &record, 1, &got)) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        return got == 0 ? std::optional<INPUT_RECORD>{} : std::optional<INPUT_RECORD>{record};
    }

    std::size_t columns() override { return windowColumns(); }

    void write(std::string_view text) override { writeOut(text); }

  private:
    DWORD savedInput_ = 0;
    DWORD savedOutput_ = 0;
    bool haveSavedModes_ = false;
};

// A window width to lay the line out in when the console does not say.
constexpr std::size_t kFallbackColumns = 80;

// Everything below is guarded by the editor lock of line_editor.cpp.
KeyConsole* console = &systemConsole();
EditorEvents events;
bool rememberLines = false;

std::string prompt;             // already on the screen when the line was started
std::u32string line;            // the line being typed, as code points
std::size_t cursor = 0;         // in line
bool drawn = false;             // the prompt and the line are on the screen
bool hiddenWhileDrawn = false;  // hideLine took a drawn line off: showLine draws it again
std::size_t cursorRow = 0;      // rows from the prompt's row down to the cursor
char16_t highSurrogate = 0;

std::vector<std::string> history;  // this run's chat lines, the oldest first
std::size_t historyAt = 0;         // history.size(): the line being typed
std::u32string draft;              // the line being typed while an older one is shown

std::u32string codePoints(std::string_view text) {
    std::u32string out;
    while (!text.empty()) {
        Utf8Unit unit = decodeUtf8(text);
        out.push_back(unit.codePoint ? *unit.codePoint : U'\uFFFD');
        text.remove_prefix(unit.size);
    }
    return out;
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string utf8(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        appendUtf8(out, c);
    }
    return out;
}

// A place on the screen, counted from the prompt's row.
struct Place {
    std::size_t row = 0;
    std::size_t column = 0;
};

// Where the cursor stands after the text when it starts at `from`: a character that does not
// fit in what is left of a row goes to the next one, as the console puts it.
Place advance(Place from, std::u32string_view text, std::size_t columns) {
    for (char32_t c : text) {
        const std::size_t width = displayWidth(c);
        if (from.column + width > columns) {
            ++from.row;
            from.column = 0;
        }
        from.column += width;
        if (from.column >= columns) {
            ++from.row;
            from.column = 0;
        }
    }
    return from;
}

// The text as drawn from `at`, which it moves on. A wide character that does not fit in what is
// left of a row gets a row break of its own before it: consoles differ there (one moves it to
// the next row, another splits or clips it), and the screen must show the layout of advance().
void appendText(std::string& out, Place& at, std::u32string_view text, std::size_t columns) {
    for (char32_t c : text) {
        if (at.column + displayWidth(c) > columns) {
            out += "\r\n";
        }
        appendUtf8(out, c);
        at = advance(at, std::u32string_view(&c, 1), columns);
    }
}

std::string up(std::size_t rows) {
    return rows == 0 ? std::string() : "\x1b[" + std::to_string(rows) + "A";
}

// Back to the start of the prompt's row and clear from there to the end of the screen.
void appendErase(std::string& out) {
    if (drawn) {
        out += up(cursorRow);
        out += "\r\x1b[J";
    }
    drawn = false;
    cursorRow = 0;
}

// The prompt and the line, and the cursor put where it belongs in the line.
std::size_t layoutColumns() {
    const std::size_t columns = console->columns();
    return columns == 0 ? kFallbackColumns : columns;
}

void appendDraw(std::string& out) {
    const std::size_t columns = layoutColumns();
    Place end;
    appendText(out, end, codePoints(prompt), columns);
    const Place start = end;
    appendText(out, end, line, columns);
    const Place at = advance(start, std::u32string_view(line).substr(0, cursor), columns);
    if (end.column == 0 && end.row > 0) {
        // The text filled its last row: the console keeps the cursor on that row until the next
        // character, so it is taken to the next row, where it is counted.
        out += "\r\n";
    }
    out += up(end.row - at.row);
    out += "\r";
    if (at.column > 0) {
        out += "\x1b[" + std::to_string(at.column) + "C";
    }
    drawn = true;
    cursorRow = at.row;
}

void redraw() {
    std::string out;
    appendErase(out);
    appendDraw(out);
    console->write(out);
}

void showHistory(std::size_t at) {
    if (historyAt == history.size()) {
        draft = line;
    }
    historyAt = at;
    line = historyAt == history.size() ? draft : codePoints(history[historyAt]);
    cursor = line.size();
}

// A line is done: it stays on the screen, and the cursor goes to the row below it.
void finishLine() {
    cursor = line.size();
    std::string out;
    appendErase(out);
    appendDraw(out);
    out += "\r\n";
    console->write(out);
    drawn = false;
    cursorRow = 0;
    std::string text = utf8(line);
    if (rememberLines && !text.empty()) {
        history.push_back(text);
    }
    historyAt = history.size();
    draft.clear();
    line.clear();
    cursor = 0;
    // The next line has no prompt until a question gives it one.
    prompt.clear();
    events.lineTyped(std::move(text));
}

void insert(char32_t c) {
    line.insert(cursor, 1, c);
    ++cursor;
}

// One key pressed. True when it ended the line or the input.
bool takeKey(const KEY_EVENT_RECORD& key) {
    const bool control = (key.dwControlKeyState & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
    const wchar_t unit = key.uChar.UnicodeChar;
    switch (key.wVirtualKeyCode) {
        case VK_RETURN:
            finishLine();
            return true;
        case VK_LEFT:
            if (cursor > 0) {
                --cursor;
            }
            return false;
        case VK_RIGHT:
            if (cursor < line.size()) {
                ++cursor;
            }
            return false;
        case VK_HOME:
            cursor = 0;
            return false;
        case VK_END:
            cursor = line.size();
            return false;
        case VK_BACK:
            if (cursor > 0) {
                line.erase(--cursor, 1);
            }
            return false;
        case VK_DELETE:
            if (cursor < line.size()) {
                line.erase(cursor, 1);
            }
            return false;
        case VK_UP:
            if (historyAt > 0) {
                showHistory(historyAt - 1);
            }
            return false;
        case VK_DOWN:
            if (historyAt < history.size()) {
                showHistory(historyAt + 1);
            }
            return false;
        default:
            break;
    }
    if (control && (key.wVirtualKeyCode == 'D' || key.wVirtualKeyCode == 'Z') && line.empty()) {
        std::string out;
        appendErase(out);
        console->write(out + prompt + "\r\n");
        events.inputEnded();
        return true;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        highSurrogate = static_cast<char16_t>(unit);
        return false;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        if (highSurrogate != 0) {
            insert(0x10000 + ((static_cast<char32_t>(highSurrogate) - 0xD800) << 10) +
                   (static_cast<char32_t>(unit) - 0xDC00));
        }
        highSurrogate = 0;
        return false;
    }
    highSurrogate = 0;
    // Control characters are not text: a message never carries one that was typed. Tab is not
    // taken either, since the line's layout counts every character as one cell or two.
    if (unit >= 0x20 && unit != 0x7F && !mustEscape(unit)) {
        insert(unit);
    }
    return false;
}

}  // namespace

KeyConsole& systemConsole() {
    static SystemConsole system;
    return system;
}

void useKeyConsole(KeyConsole& replacement) {
    console = &replacement;
}

namespace {

// Whether the console acts on the VT sequences that the editor draws with. Windows 10's console
// does once ENABLE_VIRTUAL_TERMINAL_PROCESSING is set; a console older than that refuses the
// mode; wine's (8) takes the mode and still writes each sequence into its screen buffer as text,
// which its host then passes on as characters in the wrong cells: prompts drawn twice, typed
// lines shifted. So the mode's acceptance is not enough, and a sequence that draws nothing, SGR
// reset, is written as a probe: acted on, it leaves the cursor where it was; written as text, it
// moves the cursor four cells, which are then blanked and the cursor put back. Without the editor
// the client reads the console's own edited lines.
bool consoleActsOnVt() {
    HANDLE out = consoleOut();
    DWORD mode = 0;
    if (!GetConsoleMode(out, &mode)) {
        return false;
    }
    if (!SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
        return false;
    }
    CONSOLE_SCREEN_BUFFER_INFO before{};
    CONSOLE_SCREEN_BUFFER_INFO after{};
    bool acts = false;
    DWORD written = 0;
    static constexpr wchar_t kProbe[] = L"\x1b[0m";
    if (GetConsoleScreenBufferInfo(out, &before) &&
        WriteConsoleW(out, kProbe, static_cast<DWORD>(std::size(kProbe) - 1), &written, nullptr) &&
        GetConsoleScreenBufferInfo(out, &after)) {
        acts = before.dwCursorPosition.X == after.dwCursorPosition.X &&
               before.dwCursorPosition.Y == after.dwCursorPosition.Y;
        if (!acts) {
            FillConsoleOutputCharacterW(out, L' ', static_cast<DWORD>(std::size(kProbe) - 1),
                                        before.dwCursorPosition, &written);
            SetConsoleCursorPosition(out, before.dwCursorPosition);
        }
    }
    SetConsoleMode(out, mode);
    return acts;
}

}  // namespace

bool editorAvailable() {
    static const bool available = consoleActsOnVt();
    return available;
}

Status openEditor(const EditorEvents& reported) {
    if (auto taken = console->takeKeyModes(); !taken) {
        return fail("cannot start the line editor: " + taken.error());
    }
    events = reported;
    drawn = false;
    cursorRow = 0;
    historyAt = history.size();
    return success();
}

void keepHistory(bool keep) {
    rememberLines = keep;
}

void setPrompt(std::string_view shown) {
    prompt = shown;
    // The prompt is on the screen already, and the cursor after it: the line starts there.
    const Place end = advance({}, codePoints(prompt), layoutColumns());
    drawn = true;
    cursorRow = end.row;
    redraw();
}

Result<bool> waitForKeys(const Waker* waker) {
    return console->waitForEvents(waker != nullptr ? waker->native().event : nullptr);
}

// Takes the console's waiting events, one at a time, until a line is done: keys typed after it
// stay in the console for the next line, which may have a prompt of its own.
Status takeKeys() {
    bool changed = false;
    for (;;) {
        auto next = console->nextEvent();
        if (!next) {
            return fail(next.error());
        }
        if (!*next) {
            break;
        }
        const INPUT_RECORD& record = **next;
        if (record.EventType == WINDOW_BUFFER_SIZE_EVENT) {
            events.resized();
            changed = true;
            continue;
        }
        if (record.EventType != KEY_EVENT || !record.Event.KeyEvent.bKeyDown) {
            continue;
        }
        for (WORD i = 0; i < std::max<WORD>(record.Event.KeyEvent.wRepeatCount, 1); ++i) {
            if (takeKey(record.Event.KeyEvent)) {
                return success();
            }
        }
        changed = true;
    }
    if (changed) {
        redraw();
    }
    return success();
}

void showLineForKeys() {
    if (!drawn) {
        redraw();
    }
}

void hideLine(std::string& out) {
    hiddenWhileDrawn = drawn;
    appendErase(out);
}

void showLine(std::string& out) {
    if (hiddenWhileDrawn) {
        appendDraw(out);
    }
    hiddenWhileDrawn = false;
}

void redrawLine() {
    if (drawn) {
        redraw();
    }
}

void closeEditor(bool ended, bool eraseLine) {
    if (eraseLine && !ended) {
        std::string out;
        appendErase(out);
        console->write(out);
    }
    console->restoreModes();
}

void restoreTerminalModes() {
    console->restoreModes();
}

}  // namespace roomchat
