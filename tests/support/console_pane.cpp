/*
 * Drives a Windows console program under wine through a helper process and turns the terminal
 * stream it draws into rows of text and a cursor position. Commands go to the helper as lines on
 * its standard input; the drawn stream comes back on standard output and its notes, such as
 * "started" and "ended", on standard error, so the two do not mix. Each look at the screen replays
 * the whole stream through a separate python3 process. A pane is normally used by waiting for the
 * start, sending keys, waiting for a screen and then for the exit.
 */
#include "tests/support/console_pane.hpp"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "tests/support/client_process.hpp"
#include "tests/support/poll.hpp"

namespace testing_support {

namespace {

std::string fromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// A Linux path as wine's Z: drive shows it, for a command line that a Windows program reads.
std::string windowsPath(const std::string& path) {
    // For example, "/tmp/a" becomes "Z:\tmp\a".
    std::string out = "Z:" + path;
    for (char& c : out) {
        if (c == '/') {
            c = '\\';
        }
    }
    return out;
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: a byte above 127 in a signed char would give a negative index.
    // The bytes of Left, "\x1b[D", become "1b5b44".
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The bytes a terminal sends for each key, by tmux's names; anything else is text.
std::string keyBytes(const std::string& name) {
    static const std::vector<std::pair<std::string, std::string>> named{
        {"Left", "\x1b[D"}, {"Right", "\x1b[C"}, {"Up", "\x1b[A"},  {"Down", "\x1b[B"},
        {"Home", "\x1b[H"}, {"End", "\x1b[F"},   {"DC", "\x1b[3~"}, {"BSpace", "\x7f"},
        {"Enter", "\r"},    {"C-c", "\x03"},     {"C-d", "\x04"},   {"C-z", "\x1a"},
    };
    // The whole name must match, so "Up" is the arrow key here; type sends the same two letters as
    // text.
    for (const auto& [key, bytes] : named) {
        if (name == key) {
            return bytes;
        }
    }
    return name;
}

// Screens are asked for this often while a test waits for one (each asking starts python3).
constexpr auto kPollInterval = std::chrono::milliseconds(200);

}  // namespace

Screen screenOf(const std::string& stream, int columns, int rows) {
    ChildProcess model("/usr/bin/python3",
                       {ROOMCHAT_VT_SCREEN, std::to_string(columns), std::to_string(rows)}, {});
    model.write(stream);
    // finish closes the model's input, which marks the end of the stream, and then collects the
    // drawn rows and the cursor line.
    Outcome drawn = model.finish();
    Screen screen;
    std::istringstream lines(drawn.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("cursor ")) {
            std::sscanf(line.c_str(), "cursor %d %d", &screen.cursorX, &screen.cursorY);
        } else {
            screen.rows.push_back(line);
        }
    }
    return screen;
}

bool consoleProgramsGiven() {
    return !fromEnvironment("ROOMCHAT_PSEUDO_CONSOLE").empty() &&
           !fromEnvironment("ROOMCHAT_EDITOR_SCREEN").empty() &&
           !fromEnvironment("ROOMCHAT_CLIENT_EXE").empty();
}

ConsolePane::ConsolePane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                         int columns, int rows)
    : columns_(columns), rows_(rows) {
    // wine itself opens the harness by its Linux path, while the client's path is an argument read
    // by a Windows program and so needs the Z: form.
    std::vector<std::string> command{fromEnvironment("ROOMCHAT_PSEUDO_CONSOLE"),
                                     std::to_string(columns), std::to_string(rows),
                                     windowsPath(fromEnvironment("ROOMCHAT_CLIENT_EXE"))};
    command.insert(command.end(), args.begin(), args.end());
    harness_ = std::make_unique<ChildProcess>("/usr/bin/wine", command, env);
}

ConsolePane::~ConsolePane() {
    // This returns at once when waitForExit has already finished the harness.
    harness_->finish(std::chrono::seconds(10));
}

bool ConsolePane::started() {
    return harness_->waitForError("started\n");
}

void ConsolePane::command(const std::string& line) {
    harness_->write(line + "\n");
}

void ConsolePane::keys(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // Hex keeps a key's bytes inside one command line; a raw line feed among them would end
        // the command early.
        command("keys " + hex(keyBytes(name)));
    }
}

void ConsolePane::type(const std::string& text) {
    command("keys " + hex(text));
}

Screen ConsolePane::screen() {
    // The stream is a series of changes to earlier drawing, so it is replayed from its first byte,
    // at the size the pseudo console was given.
    return screenOf(harness_->outputSoFar(), columns_, rows_);
}

bool ConsolePane::waitForScreen(const std::function<bool(const Screen&)>& holds,
                                std::chrono::milliseconds timeout) {
    return pollUntil([&] { return holds(screen()); }, timeout, kPollInterval);
}

bool ConsolePane::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForScreen(
        [&](const Screen& s) {
            // Each row is searched alone, so text that wraps onto the next row is not found.
            for (const auto& row : s.rows) {
                if (row.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

void ConsolePane::close() {
    // This just sends the request; waitForExit is what waits for the end.
    command("close");
}

void ConsolePane::raiseCloseEvent() {
    command("close-event");
}

int ConsolePane::waitForExit(std::chrono::milliseconds timeout) {
    // On a time-out the harness is left running, so the pane can still be used. Once "ended " is
    // seen, finish closes the harness's input and no more keys can be sent, but the screen can
    // still be read.
    if (!harness_->waitForError("ended ", timeout)) {
        return -1;
    }
    Outcome end = harness_->finish(std::chrono::seconds(10));
    return end.exitCode;
}

std::string ConsolePane::written() const {
    return harness_->outputSoFar();
}

FakeConsoleRun runFakeConsole(const std::string& script) {
    ChildProcess run("/usr/bin/wine", {fromEnvironment("ROOMCHAT_EDITOR_SCREEN")}, {});
    run.write(script);
    run.closeInput();
    Outcome end = run.finish(std::chrono::seconds(60));
    return {end.out, end.err, end.exitCode};
}

}  // namespace testing_support
