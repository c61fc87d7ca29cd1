// Runs a built binary as a child process with the given arguments, environment additions and
// standard input, and collects its standard output and standard error.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct Outcome {
    std::string out;
    std::string err;
    int exitCode = -1;  // -1 when ended by a signal or never ended
    int signal = 0;     // the signal that ended it, 0 if none
    bool timedOut = false;
};

class ChildProcess {
  public:
    ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                 const std::vector<std::string>& extraEnv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void write(const std::string& input);
    void closeInput();
    // Waits until the child has read everything written to its standard input so far; false
    // when it did not in time.
    bool waitForInputTaken(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits until standard output holds the text; false when it did not come in time or the
    // child closed its standard output without it.
    bool waitForOutput(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // Waits for a whole line of standard output that starts with `start`, and gives the rest of
    // that line; empty when none came in time.
    std::string waitForOutputLine(const std::string& start,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(15));
    // The same for standard error.
    bool waitForError(const std::string& text,
                      std::chrono::milliseconds timeout = std::chrono::seconds(15));
    std::string errorSoFar() const;
    std::string outputSoFar() const;
    // Closes standard input if still open, waits for the end (killing the child after the
    // timeout) and gives what it printed.
    Outcome finish(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    int pid() const { return pid_; }

  private:
    void collect(int fd, std::string* into, bool* closed);
    bool waitFor(const std::string& stream, const bool& closed, const std::string& text,
                 std::chrono::milliseconds timeout);

    int pid_ = -1;
    int stdinFd_ = -1;
    std::thread outReader_;
    std::thread errReader_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_;
    std::string err_;
    bool outClosed_ = false;  // the child's end of the pipe is closed: nothing more will come
    bool errClosed_ = false;
    bool finished_ = false;
    Outcome outcome_;
};

// The roomchat client and server built with this tree; the environment variable
// ROOMCHAT_CLIENT, when set, names the program run as the client instead.
std::string clientBinary();
std::string serverBinary();
// True when the client under test is the Windows build (ROOMCHAT_CLIENT_OS=windows, set where
// roomchat.exe runs under wine): its failure texts are Windows' own, and a CR right before a
// line feed of input belongs to the line end.
bool clientOnWindows();
// The reasons that the platform words (after these messages of the client) become "{reason}"
// on Windows, so tables check that a reason is there, not its words; the client's own "EOF"
// stays as it is. Elsewhere the text is returned unchanged.
std::string maskSystemReasons(const std::string& text);
// The client, run with the test CA trusted.
Outcome runClient(const std::vector<std::string>& args, const std::string& input);

// Replaces the two port numbers of the connection report with "{port}", so expected output
// does not depend on them.
std::string maskPorts(const std::string& output);

// The report printed once the connection stands, with ports masked.
std::string connectedReport(const std::string& address, const std::string& ip);

}  // namespace testing_support
