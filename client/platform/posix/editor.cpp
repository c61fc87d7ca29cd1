// The line editor on POSIX: GNU readline's callback interface, fed one byte at a time while the
// editor lock of line_editor.cpp is held, with the wait for input outside the lock.
#include "client/platform/editor.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <readline/history.h>
#include <readline/readline.h>

#include "client/platform/posix/waker.hpp"
#include "client/platform/text_width.hpp"
#include "shared/escape.hpp"
#include "shared/platform/system_error.hpp"

namespace roomchat {

namespace {

// Everything below is guarded by the editor lock of line_editor.cpp: readline's state, and this
// side's own.
EditorEvents events;
bool readlineReady = false;
bool rememberLines = false;
termios savedModes{};
bool haveSavedModes = false;

void takeLine(char* line) {
    if (line == nullptr) {
        rl_callback_handler_remove();
        events.inputEnded();
        return;
    }
    // Into the history here, before readline starts the next line and takes the history's
    // length as its starting point.
    if (rememberLines && *line != '\0') {
        add_history(line);
    }
    std::string typed(line);
    std::free(line);
    events.lineTyped(std::move(typed));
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

Status openEditor(const EditorEvents& reported) {
    events = reported;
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
    return success();
}

void keepHistory(bool keep) {
    rememberLines = keep;
}

// The prompt is already on the screen: readline takes it as drawn and puts the cursor after it.
void setPrompt(std::string_view prompt) {
    rl_already_prompted = 1;
    rl_callback_handler_install(std::string(prompt).c_str(), takeLine);
    rl_already_prompted = 0;
}

Result<bool> waitForKeys(const Waker* waker) {
    const int wakeFd = waker != nullptr ? waker->native().read.get() : -1;
    for (;;) {
        pollfd waits[] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        if (::poll(waits, wakeFd >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(systemErrorText(errno));
        }
        return !(wakeFd >= 0 && waits[1].revents != 0);
    }
}

Status takeKeys() {
    rl_callback_read_char();  // one byte; a closed input reads as the end of input
    return success();
}

void showLineForKeys() {}  // readline draws the line as it takes each key

void hideLine(std::string&) {
    rl_clear_visible_line();
    std::fflush(rl_outstream);
}

void showLine(std::string& out) {
    writeOut(out);
    out.clear();
    rl_forced_update_display();
}

void redrawLine() {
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
    writeOut(redraw);
    rl_on_new_line();
    rl_redisplay();
}

void closeEditor(bool ended, bool eraseLine) {
    if (ended) {
        return;  // readline gave the terminal back when the input ended
    }
    if (eraseLine) {
        rl_clear_visible_line();
        std::fflush(rl_outstream);
    }
    rl_callback_handler_remove();
}

void restoreTerminalModes() {
    if (haveSavedModes) {
        tcsetattr(STDIN_FILENO, TCSADRAIN, &savedModes);
    }
}

}  // namespace roomchat
