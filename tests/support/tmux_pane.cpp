/*
 * Runs a command inside a private tmux server and controls it by starting the tmux client once per
 * operation. The constructor starts a shell that blocks on a tmux channel, attaches the recording,
 * and then signals the channel to let the command run. Screen and cursor are asked of tmux, while
 * the exit status and the recorded bytes are read from two files in a temporary directory.
 * Everything that waits does so by polling.
 */
#include "tests/support/tmux_pane.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <unistd.h>

#include "tests/support/client_process.hpp"
#include "tests/support/poll.hpp"

namespace testing_support {

namespace {

// A single quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
// added and the string reopened: it's becomes 'it'\''s'. An empty word becomes '' and remains an
// argument.
std::string shellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

// Blank rows are kept as empty strings, so an index in the result is the row's number on the
// screen.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> rows;
    std::istringstream in(text);
    for (std::string row; std::getline(in, row);) {
        auto end = row.find_last_not_of(' ');
        rows.push_back(end == std::string::npos ? "" : row.substr(0, end + 1));
    }
    return rows;
}

// Screens are polled this often while a test waits for them.
constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

TmuxPane::TmuxPane(const std::vector<std::string>& command, const std::vector<std::string>& env,
                   int columns, int rows) {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter the panes within one
    // program; a shared name would mean a shared server.
    socket_ = "roomchat-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/roomchat-tmux-XXXXXX";
    directory_ = ::mkdtemp(pattern) ? pattern : "/tmp";
    log_ = directory_ + "/pty.log";

    // The program waits for the recording to be in place, so not one byte escapes it. Its
    // status is written to a file by the shell: tmux was seen to miss the end of a threaded
    // program, leaving it a zombie with no status. The shell survives Ctrl-C (a trap, not an
    // ignored signal, which the program would inherit) to write it.
    status_ = directory_ + "/status";
    std::string run = "trap : INT TERM; tmux -L " + socket_ + " wait-for go && env";
    for (const auto& e : env) {
        run += " " + shellQuoted(e);
    }
    for (const auto& word : command) {
        run += " " + shellQuoted(word);
    }
    run += "; echo $? > " + shellQuoted(status_);
    // The whole script is quoted a second time because tmux passes the string to a shell of its
    // own, which would otherwise expand $? too early. Each ";" argument separates two tmux
    // commands within the one call.
    tmux({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-s", "t",
          "sh -c " + shellQuoted(run), ";", "set-option", "-g", "remain-on-exit", "on", ";",
          // An OSC 52 that got through would then show up as a tmux buffer.
          "set-option", "-g", "set-clipboard", "on", ";", "pipe-pane", "-O", "-t", "t",
          "cat > " + shellQuoted(log_)});
    // tmux() returns only standard output, so a failure shows as an empty answer. A pane id proves
    // that the pane exists, not that the command could be run.
    started_ = format("#{pane_pid}") != "";
    // tmux remembers a signal nobody is waiting for yet, so the shell may reach its wait-for after
    // this.
    tmux({"wait-for", "-S", "go"});
}

TmuxPane::~TmuxPane() {
    tmux({"kill-server"});
    std::remove(log_.c_str());
    std::remove(status_.c_str());
    ::rmdir(directory_.c_str());
}

std::string TmuxPane::tmux(const std::vector<std::string>& args) {
    std::vector<std::string> all{"-L", socket_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    ChildProcess child(ROOMCHAT_TMUX_BINARY, all, {});
    return child.finish(std::chrono::seconds(10)).out;
}

void TmuxPane::keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "t"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
}

void TmuxPane::type(const std::string& text) {
    // With -l the text is not looked up as key names: "Enter" types five letters.
    tmux({"send-keys", "-t", "t", "-l", text});
}

std::vector<std::string> TmuxPane::screen() {
    return lines(tmux({"capture-pane", "-p", "-t", "t"}));
}

std::vector<std::string> TmuxPane::joinedScreen() {
    return lines(tmux({"capture-pane", "-p", "-J", "-t", "t"}));
}

bool TmuxPane::waitForScreen(const std::function<bool(const std::vector<std::string>&)>& holds,
                             std::chrono::milliseconds timeout) {
    return pollUntil([&] { return holds(screen()); }, timeout, kPollInterval);
}

// Rows are searched one by one, so a text that wraps onto the next row is not found.
bool TmuxPane::waitForText(const std::string& text, std::chrono::milliseconds timeout) {
    return waitForScreen(
        [&](const std::vector<std::string>& rows) {
            for (const auto& row : rows) {
                if (row.find(text) != std::string::npos) {
                    return true;
                }
            }
            return false;
        },
        timeout);
}

std::string TmuxPane::format(const std::string& text) {
    std::string out = tmux({"display-message", "-p", "-t", "t", text});
    if (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

TmuxPane::Cursor TmuxPane::cursor() {
    // Both numbers come from one call, so they belong to the same moment. Without an answer there
    // is no comma, and the cursor stays at -1, -1.
    std::string xy = format("#{cursor_x},#{cursor_y}");
    Cursor c;
    auto comma = xy.find(',');
    if (comma != std::string::npos) {
        c.x = std::atoi(xy.substr(0, comma).c_str());
        c.y = std::atoi(xy.substr(comma + 1).c_str());
    }
    return c;
}

void TmuxPane::resize(int columns, int rows) {
    tmux({"resize-window", "-t", "t", "-x", std::to_string(columns), "-y", std::to_string(rows)});
}

int TmuxPane::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::ifstream in(status_);
        std::string line;
        // The shell creates the file before echo fills it, so an empty file means the status is
        // still to come. The file is read before the deadline is checked, so even a zero time-out
        // looks once.
        if (std::getline(in, line) && !line.empty()) {
            return std::atoi(line.c_str());
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::string TmuxPane::written() const {
    // The bytes pass through cat, so the file can trail what the screen already shows.
    std::ifstream in(log_, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

}  // namespace testing_support
