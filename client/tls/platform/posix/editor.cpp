// The line editor on POSIX: GNU readline's callback interface, fed one byte at a time while the
// editor lock is held, with the wait for input outside the lock.
#include "editor.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "console.hpp"
#include "display.hpp"
#include "escape.hpp"
#include "system_error.hpp"
#include "terminal.hpp"
#include "waker.hpp"

namespace roomchat {

namespace {

// Everything below is guarded by editorLock: readline's state, and the editor's own.
std::mutex editorLock;
bool editorRunning = false;
bool editorAtEnd = false;
bool readlineReady = false;
bool keepHistory = false;
std::deque<std::string> typedLines;
termios savedModes{};
bool haveSavedModes = false;

void takeLine(char* line) {
    if (line == nullptr) {
        editorAtEnd = true;
        rl_callback_handler_remove();
        return;
    }
    // Into the history here, before readline starts the next line and takes the history's
    // length as its starting point.
    if (keepHistory && *line != '\0') {
        add_history(line);
    }
    typedLines.emplace_back(line);
    std::free(line);
    // Readline draws the prompt again as soon as this returns: the next line has none until a
    // question gives it one.
    rl_set_prompt("");
}

// Readline decodes and measures multibyte characters by the locale; the chat is UTF-8 whatever
// the environment says, so a locale that is not UTF-8 is replaced by C.UTF-8 for the editor.
void useUtf8Locale() {
    if (std::setlocale(LC_CTYPE, "") == nullptr ||
        std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        std::setlocale(LC_CTYPE, "C.UTF-8");
    }
}

}  // namespace

bool editorAvailable() {
    const char* term = std::getenv("TERM");
    return term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

Status startEditor(EditorUse use) {
    std::lock_guard lock(editorLock);
    keepHistory = use == EditorUse::chat;
    if (editorRunning && !editorAtEnd) {
        return success();  // the set-up's editor goes on into the chat
    }
    if (!readlineReady) {
        useUtf8Locale();
        // The signal thread handles every signal; readline must not install handlers of its
        // own, nor change LINES and COLUMNS in the environment that other threads may read.
        rl_catch_signals = 0;
        rl_catch_sigwinch = 0;
        rl_change_environment = 0;
        rl_readline_name = "roomchat";
        rl_instream = stdin;
        rl_outstream = stdout;
        if (rl_initialize() != 0) {
            return fail("cannot start the line editor");
        }
        // A pasted block is taken line by line, each line a message, as when it is piped in.
        rl_variable_bind("enable-bracketed-paste", "off");
        // Tab is text in a chat, not completion; quoted insert would put raw control bytes,
        // escape included, into a message.
        rl_bind_key('\t', rl_insert);
        rl_unbind_key(CTRL('V'));
        rl_unbind_key(CTRL('Q'));
        using_history();
        readlineReady = true;
    }
    haveSavedModes = tcgetattr(STDIN_FILENO, &savedModes) == 0;
    rl_callback_handler_install("", takeLine);
    editorRunning = true;
    editorAtEnd = false;
    return success();
}

// The prompt is already on the screen: readline takes it as drawn and puts the cursor after it.
void showPrompt(std::string_view prompt) {
    std::lock_guard lock(editorLock);
    if (!editorRunning || editorAtEnd) {
        return;
    }
    rl_already_prompted = 1;
    rl_callback_handler_install(std::string(prompt).c_str(), takeLine);
    rl_already_prompted = 0;
}

Result<std::string> editLine(const Waker* waker) {
    const int wakeFd = waker != nullptr ? waker->native().read.get() : -1;
    for (;;) {
        {
            std::lock_guard lock(editorLock);
            if (!typedLines.empty()) {
                std::string line = std::move(typedLines.front());
                typedLines.pop_front();
                return line;
            }
            if (editorAtEnd || !editorRunning) {
                return endOfStream();
            }
        }
        pollfd waits[] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, wakeFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(systemErrorText(errno));
        }
        if (wakeFd >= 0 && waits[1].revents != 0) {
            return fail("woken");
        }
        std::lock_guard lock(editorLock);
        if (editorRunning && !editorAtEnd) {
            rl_callback_read_char();  // one byte; a closed input reads as the end of input
        }
    }
}

void stopEditor(bool eraseLine) {
    std::lock_guard lock(editorLock);
    if (!editorRunning) {
        return;
    }
    if (!editorAtEnd) {
        if (eraseLine) {
            rl_clear_visible_line();
            std::fflush(rl_outstream);
        }
        rl_callback_handler_remove();
    }
    editorRunning = false;
}

void printAboveEditor(std::string_view text) {
    std::lock_guard lock(editorLock);
    if (!editorRunning || editorAtEnd) {
        print(text);
        return;
    }
    rl_clear_visible_line();
    std::fflush(rl_outstream);
    if (text.ends_with('\n')) {
        print(text);
    } else {
        print(join({text, "\n"}));
    }
    rl_forced_update_display();
}

void resizeEditor() {
    std::lock_guard lock(editorLock);
    if (!editorRunning || editorAtEnd) {
        return;
    }
    // Terminals that reflow on resize (tmux, VTE, kitty and most others today) move a wrapped
    // edited line to new rows, where readline's own redraw would leave its first rows behind.
    // The line is the last thing on the screen, so: back to the row where it now starts, clear
    // to the end of the screen, and let readline draw it afresh from there.
    std::size_t columnsBeforeCursor = 0;
    for (std::string_view text(rl_line_buffer, static_cast<std::size_t>(rl_point));
         !text.empty();) {
        Utf8Unit unit = decodeUtf8(text);
        columnsBeforeCursor += unit.codePoint ? displayWidth(*unit.codePoint) : 1;
        text.remove_prefix(unit.size);
    }
    rl_reset_screen_size();
    int width = 0;
    int height = 0;
    rl_get_screen_size(&height, &width);
    std::string redraw;
    if (width > 0 && columnsBeforeCursor / static_cast<std::size_t>(width) > 0) {
        redraw =
            "\x1b[" + std::to_string(columnsBeforeCursor / static_cast<std::size_t>(width)) + "A";
    }
    redraw += "\r\x1b[J";
    print(redraw);
    rl_on_new_line();
    rl_redisplay();
}

void releaseTerminalForExit() {
    // The holder of the lock is drawing or taking one key: a second is plenty, and the exit
    // goes on without the lock after it. (try_lock in steps rather than a timed mutex, whose
    // timed lock ThreadSanitizer does not see.)
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!editorLock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (editorRunning && !editorAtEnd) {
        if (haveSavedModes) {
            tcsetattr(STDIN_FILENO, TCSADRAIN, &savedModes);
        }
        // The shell's prompt starts on a row of its own, under the line that was being typed.
        print("\n");
    }
    // The lock stays taken: the process is about to end, and nothing may draw before it does.
}

}  // namespace roomchat
