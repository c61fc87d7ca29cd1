#include "client/line_editor.hpp"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "client/console.hpp"
#include "client/platform/editor.hpp"
#include "client/window_size.hpp"

namespace roomchat {

namespace {

// Everything below, and the system's editor, is guarded by editorLock.
std::mutex editorLock;
bool editorRunning = false;
bool editorAtEnd = false;
std::deque<std::string> typedLines;

void takeLine(std::string line) {
    typedLines.push_back(std::move(line));
}

void endOfInput() {
    editorAtEnd = true;
}

// A resize among the keys: the receive thread wraps messages to the new width from now on.
void resizedAmongKeys() {
    readWindowSize();
}

bool editing() {
    return editorRunning && !editorAtEnd;
}

}  // namespace

Status startEditor(EditorUse use) {
    std::lock_guard lock(editorLock);
    keepHistory(use == EditorUse::chat);
    if (editing()) {
        return success();  // the set-up's editor goes on into the chat
    }
    EditorEvents events;
    events.lineTyped = takeLine;
    events.inputEnded = endOfInput;
    events.resized = resizedAmongKeys;
    if (auto opened = openEditor(events); !opened) {
        return opened;
    }
    editorRunning = true;
    editorAtEnd = false;
    return success();
}

void showPrompt(std::string_view prompt) {
    std::lock_guard lock(editorLock);
    if (editing()) {
        setPrompt(prompt);
    }
}

Result<std::string> editLine(const Waker* waker) {
    for (;;) {
        {
            std::lock_guard lock(editorLock);
            if (!typedLines.empty()) {
                std::string line = std::move(typedLines.front());
                typedLines.pop_front();
                return line;
            }
            if (!editing()) {
                return endOfStream();
            }
            showLineForKeys();
        }
        auto ready = waitForKeys(waker);
        if (!ready) {
            return fail(ready.error());
        }
        if (!*ready) {
            return fail("woken");
        }
        std::lock_guard lock(editorLock);
        if (editing()) {
            if (auto taken = takeKeys(); !taken) {
                return fail(taken.error());
            }
        }
    }
}

void stopEditor(bool eraseLine) {
    std::lock_guard lock(editorLock);
    if (!editorRunning) {
        return;
    }
    closeEditor(editorAtEnd, eraseLine);
    editorRunning = false;
}

void printAboveEditor(std::string_view text) {
    std::lock_guard lock(editorLock);
    if (!editing()) {
        print(text);
        return;
    }
    std::string out;
    hideLine(out);
    out += text;
    if (!text.ends_with('\n')) {
        out += '\n';
    }
    showLine(out);
    if (!out.empty()) {
        print(out);
    }
}

void resizeEditor() {
    readWindowSize();
    std::lock_guard lock(editorLock);
    if (editing()) {
        redrawLine();
    }
}

void releaseTerminalForExit() {
    // The holder of the lock is drawing or taking keys: a second is plenty, and the exit goes
    // on without the lock after it. (try_lock in steps rather than a timed mutex, whose timed
    // lock ThreadSanitizer does not see.)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!editorLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (editing()) {
        restoreTerminalModes();
        // The shell's prompt starts on a row of its own, under the line that was being typed.
        print("\n");
    }
    // The lock stays taken: the process is about to end, and nothing may draw before it does.
}

}  // namespace roomchat
