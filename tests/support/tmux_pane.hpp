// A program run in a real terminal emulator: a private tmux server (its own socket, no
// configuration file) with one pane of a fixed size. Keys are typed with send-keys, the screen
// is read with capture-pane, and everything the program writes to the pseudo-terminal is
// recorded with pipe-pane from its first byte. The pane stays after the program ends, so its
// last screen and its exit status can be read.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace testing_support {

class TmuxPane {
  public:
    // Runs `command` (program and arguments) with the environment additions in a pane of
    // columns x rows.
    TmuxPane(const std::vector<std::string>& command, const std::vector<std::string>& env,
             int columns = 80, int rows = 24);
    ~TmuxPane();
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    // True when tmux started the pane.
    bool started() const { return started_; }

    // send-keys with tmux key names ("Left", "C-a", "Enter"), or literal text.
    void keys(const std::vector<std::string>& names);
    void type(const std::string& text);

    // The visible screen, one string per row, trailing blanks removed.
    std::vector<std::string> screen();
    // The visible screen with wrapped rows joined (capture-pane -J).
    std::vector<std::string> joinedScreen();
    // Waits (bounded) until the predicate holds for the screen; false on time-out.
    bool waitForScreen(const std::function<bool(const std::vector<std::string>&)>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits until some row contains the text.
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15));

    // tmux's format expansion for the pane, e.g. "#{cursor_x}".
    std::string format(const std::string& text);
    struct Cursor {
        int x = -1;
        int y = -1;
    };
    Cursor cursor();

    void resize(int columns, int rows);
    // Runs any tmux command; its standard output.
    std::string tmux(const std::vector<std::string>& args);

    // Waits (bounded) for the program to end; its exit status as a shell reports it (128 plus
    // the signal for a signal), -1 on time-out.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Every byte the program wrote to the pseudo-terminal so far.
    std::string written() const;

  private:
    std::string socket_;
    std::string directory_;
    std::string log_;
    std::string status_;
    bool started_ = false;
};

}  // namespace testing_support
