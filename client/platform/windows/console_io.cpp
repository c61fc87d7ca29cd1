// The standard streams on Windows. Both are binary: bytes pass as they are, with no CRLF
// translation. A console is written with WriteConsoleW and read with ReadConsoleW, in UTF-16
// converted from and to UTF-8, so that text shows and arrives right under any code page.
#include "client/platform/console_io.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include <fcntl.h>
#include <io.h>

#include "client/platform/windows/waker.hpp"
#include "shared/platform/system_error.hpp"
#include "shared/platform/windows/utf16.hpp"

namespace roomchat {

namespace {

std::atomic<bool> silenced{false};

bool isConsole(HANDLE handle) {
    DWORD mode = 0;
    return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode);
}

// The longest piece for one WriteConsoleW: older consoles refuse much longer ones.
constexpr std::size_t kConsolePiece = 8192;

void writeTo(DWORD which, std::string_view text) {
    if (silenced.load() || text.empty()) {
        return;
    }
    HANDLE handle = GetStdHandle(which);
    if (isConsole(handle)) {
        std::wstring wide = utf16FromUtf8(text);
        std::wstring_view left(wide);
        while (!left.empty()) {
            std::size_t size = std::min(left.size(), kConsolePiece);
            if (size < left.size() && left[size] >= 0xDC00 && left[size] <= 0xDFFF) {
                --size;  // keeps a surrogate pair together
            }
            DWORD written = 0;
            if (!WriteConsoleW(handle, left.data(), static_cast<DWORD>(size), &written, nullptr) ||
                written == 0) {
                return;  // a failed print has nowhere to be reported
            }
            left.remove_prefix(written);
        }
        return;
    }
    while (!text.empty()) {
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        if (!WriteFile(handle, text.data(), size, &written, nullptr)) {
            return;
        }
        text.remove_prefix(written);
    }
}

// What ReadConsoleW gave and the reader has not taken yet, as UTF-8. Only the main thread reads
// standard input, but the lock keeps that from being a silent assumption.
struct ConsoleInput {
    std::mutex lock;
    std::string pending;
    wchar_t highSurrogate = 0;  // the first half of a pair whose second half is still to come
    bool atEnd = false;
};
ConsoleInput consoleInput;

// The console's own line editing gives whole lines, ending in CR LF. Ctrl-Z at the start of a
// line ends the input, as it does for Windows' own programs.
Status fillFromConsole(HANDLE input) {
    constexpr DWORD kUnits = 1024;
    wchar_t wide[kUnits + 1];
    for (;;) {
        DWORD got = 0;
        std::size_t start = 0;
        if (consoleInput.highSurrogate != 0) {
            wide[0] = consoleInput.highSurrogate;
            consoleInput.highSurrogate = 0;
            start = 1;
        }
        if (!ReadConsoleW(input, wide + start, kUnits, &got, nullptr)) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        std::size_t size = start + got;
        if (got == 0) {
            continue;  // an interrupted read (Ctrl-C, whose handler ends the process)
        }
        if (start == 0 && wide[0] == 0x1A) {
            consoleInput.atEnd = true;
            return success();
        }
        if (wide[size - 1] >= 0xD800 && wide[size - 1] <= 0xDBFF) {
            consoleInput.highSurrogate = wide[--size];
        }
        consoleInput.pending += utf8FromUtf16(std::wstring_view(wide, size));
        if (!consoleInput.pending.empty()) {
            return success();
        }
    }
}

Result<std::size_t> readConsole(HANDLE input, char* buffer, std::size_t capacity) {
    std::lock_guard lock(consoleInput.lock);
    if (consoleInput.pending.empty() && !consoleInput.atEnd) {
        if (auto filled = fillFromConsole(input); !filled) {
            return fail(filled.error());
        }
    }
    const std::size_t size = std::min(capacity, consoleInput.pending.size());
    consoleInput.pending.copy(buffer, size);
    consoleInput.pending.erase(0, size);
    return size;
}

}  // namespace

void prepareStandardStreams() {
    // The streams are read and written through their handles, but a C runtime call made on them
    // by any library must not translate line ends either.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void writeOut(std::string_view text) {
    writeTo(STD_OUTPUT_HANDLE, text);
}

void writeOutParts(std::string_view first, std::string_view second, std::string_view third) {
    // Windows has no gathered write for a file or a console: one joined text, one write.
    std::string text;
    text.reserve(first.size() + second.size() + third.size());
    text.append(first).append(second).append(third);
    writeTo(STD_OUTPUT_HANDLE, text);
}

void writeErr(std::string_view text) {
    writeTo(STD_ERROR_HANDLE, text);
}

void silenceOutput() {
    silenced.store(true);
}

bool stdinIsTerminal() {
    return isConsole(GetStdHandle(STD_INPUT_HANDLE));
}

bool stdoutIsTerminal() {
    static const bool terminal = isConsole(GetStdHandle(STD_OUTPUT_HANDLE));
    return terminal;
}

std::size_t windowColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return 0;
    }
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
}

LineEnd inputLineEnd() {
    return LineEnd::crlf;
}

ConsoleSystem consoleSystem() {
    return ConsoleSystem::windows;
}

InputHandle standardInput() {
    return GetStdHandle(STD_INPUT_HANDLE);
}

Result<std::size_t> readInput(InputHandle input, char* buffer, std::size_t capacity) {
    if (isConsole(input)) {
        return readConsole(input, buffer, capacity);
    }
    DWORD got = 0;
    const DWORD size = static_cast<DWORD>(std::min<std::size_t>(capacity, 1u << 30));
    if (!ReadFile(input, buffer, size, &got, nullptr)) {
        const DWORD error = GetLastError();
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) {
            return std::size_t{0};  // the writer closed its end: the end of input
        }
        return fail(systemErrorText(static_cast<int>(error)));
    }
    return static_cast<std::size_t>(got);
}

Waker::Waker() : native_(std::make_unique<Native>()) {
    native_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

Waker::~Waker() {
    if (native_->event != nullptr) {
        CloseHandle(native_->event);
    }
}

void Waker::wake() {
    if (native_->event != nullptr) {
        SetEvent(native_->event);
    }
}

Result<bool> waitForInput(InputHandle input, const Waker& waker) {
    HANDLE event = waker.native().event;
    if (event != nullptr && WaitForSingleObject(event, 0) == WAIT_OBJECT_0) {
        return false;
    }
    if (!isConsole(input) || event == nullptr) {
        return true;  // a pipe or a file cannot be waited on: the read waits instead
    }
    {
        std::lock_guard lock(consoleInput.lock);
        if (!consoleInput.pending.empty() || consoleInput.atEnd) {
            return true;
        }
    }
    for (;;) {
        HANDLE handles[] = {event, input};
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0) {
            return false;
        }
        if (woke != WAIT_OBJECT_0 + 1) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        // The console's input is signalled for every event, a mouse move or a key let go
        // included: only a key pressed can start a line. The others are taken out, or the wait
        // would end at once again.
        INPUT_RECORD records[64];
        DWORD count = 0;
        if (!PeekConsoleInputW(input, records, 64, &count)) {
            return fail(systemErrorText(static_cast<int>(GetLastError())));
        }
        for (DWORD i = 0; i < count; ++i) {
            if (records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown) {
                return true;
            }
        }
        if (count > 0) {
            ReadConsoleInputW(input, records, count, &count);
        }
    }
}

}  // namespace roomchat
