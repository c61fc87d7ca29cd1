// A Windows console program seen as a screen, for the screen tests of roomchat.exe under wine:
//
// - ConsolePane runs the program in a pseudo console of a fixed size through the harness
//   tests/windows/console/pseudo_console.exe (under wine), types keys as a terminal sends them,
//   and feeds the VT stream that the console host draws to pyte's screen model
//   (tests/support/vt_screen.py). The questions asked of it are TmuxPane's.
// - runFakeConsole runs tests/windows/console/editor_screen.exe, the client's editor over a fake
//   console: the bytes the editor itself writes, for the same screen model.
//
// Where the two screens differ, the fault is the console host's (wine's), not the editor's.
// The programs' paths come from the environment that the Windows tree's ctest sets:
// ROOMCHAT_PSEUDO_CONSOLE, ROOMCHAT_EDITOR_SCREEN and ROOMCHAT_CLIENT_EXE.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class ChildProcess;

struct Screen {
    std::vector<std::string> rows;  // trailing blanks removed
    int cursorX = -1;
    int cursorY = -1;
};

// The screen that a VT stream draws on a console of columns x rows.
Screen screenOf(const std::string& stream, int columns, int rows);

// True when the environment names the screen tests' programs (the Windows tree's ctest).
bool consoleProgramsGiven();

class ConsolePane {
  public:
    // Runs roomchat.exe with the arguments and the environment additions.
    ConsolePane(const std::vector<std::string>& args, const std::vector<std::string>& env,
                int columns = 80, int rows = 24);
    ~ConsolePane();
    ConsolePane(const ConsolePane&) = delete;
    ConsolePane& operator=(const ConsolePane&) = delete;

    bool started();

    // Keys by tmux's names ("Left", "BSpace", "DC", "Enter", "C-c"), or literal text.
    void keys(const std::vector<std::string>& names);
    void type(const std::string& text);

    Screen screen();
    bool waitForScreen(const std::function<bool(const Screen&)>& holds,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));
    bool waitForText(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));

    // The console closed by the harness (ClosePseudoConsole), or, as Windows' console host does
    // when its window closes, CTRL_CLOSE_EVENT raised in the program.
    void close();
    void raiseCloseEvent();

    // The program's exit status once it ended (bounded), -1 on time-out.
    int waitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(30));

    std::string written() const;  // the VT stream so far

  private:
    void command(const std::string& line);

    int columns_;
    int rows_;
    std::unique_ptr<ChildProcess> harness_;
};

struct FakeConsoleRun {
    std::string drawn;  // standard output: everything the editor and the prints wrote
    std::string notes;  // standard error: "line: TEXT" per line returned, "end"
    int exitCode = -1;
};

// Runs a script of editor_screen.exe (see its header for the steps).
FakeConsoleRun runFakeConsole(const std::string& script);

}  // namespace testing_support
