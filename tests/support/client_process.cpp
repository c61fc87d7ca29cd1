/*
 * Starts a program with its three standard streams on pipes, feeds it input and gathers what it
 * prints. The constructor spawns the child and starts two reader threads, which append to the
 * output strings under the mutex and wake the waiting methods through one condition variable. The
 * waits match text against those strings, so they see output from the very start of the run.
 * finish closes the input, reaps the child, joins the readers and keeps the outcome for later
 * calls. The free functions choose the programs to run and replace parts of their output that vary
 * between runs or platforms.
 */
#include "tests/support/client_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_pki.hpp"

extern char** environ;

namespace testing_support {
namespace {

// A child that exits before reading all its input turns our next write into SIGPIPE, which
// would end the whole test process. Every process that links this file may write to a child, so
// the signal is ignored before main runs, before any test's first write; a failed write is seen
// as EPIPE instead.
// Children get the default back (an ignored signal would be inherited through exec), so a
// client that could die of SIGPIPE still does in the tests.
[[maybe_unused]] const bool kSigpipeIgnored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

ChildProcess::ChildProcess(const std::string& binary, const std::vector<std::string>& args,
                           const std::vector<std::string>& extraEnv) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and of children started later.
    // A child holding a copy of its own input's write end would never see end of input.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies that dup2 makes on 0, 1 and 2 do not carry close-on-exec, so these three survive
    // the exec while the originals close.
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // The set of default signals is ignored unless this flag is given.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argStrings{binary};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argStrings, so it must be complete first: growing it later could
    // move the strings and leave argv dangling. envStrings and envp follow the same order.
    for (auto& a : argStrings) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char** e = environ; *e != nullptr; ++e) {
        // Certificate settings of the surrounding environment, such as SSL_CERT_FILE, are dropped
        // so that just those in extraEnv reach the child.
        if (std::strncmp(*e, "SSL_CERT_", 9) != 0) {
            envStrings.emplace_back(*e);
        }
    }
    envStrings.insert(envStrings.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    // After a failed spawn the pipes are still set up as usual: with the child's ends closed
    // below, the readers meet end of file at once, and finish skips the wait because pid_ is not
    // positive.
    if (posix_spawn(&pid_, binary.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdinFd_ = in[1];
    // Each reader owns its descriptor and closes it. It stops at end of file, which needs the
    // parent's own copies of the write ends closed, as just done.
    outReader_ = std::thread([this, fd = out[0]] { collect(fd, &out_, &outClosed_); });
    errReader_ = std::thread([this, fd = err[0]] { collect(fd, &err_, &errClosed_); });
}

ChildProcess::~ChildProcess() {
    finish(std::chrono::seconds(5));
}

void ChildProcess::collect(int fd, std::string* into, bool* closed) {
    char buffer[65536];
    for (;;) {
        // The read blocks without the mutex, so waiting methods and snapshots are not held up by a
        // quiet child.
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        std::lock_guard lock(mutex_);
        into->append(buffer, static_cast<std::size_t>(n));
        changed_.notify_all();
    }
    ::close(fd);
    // The flag changes under the mutex and is followed by a wake-up, so a wait for text that can
    // no longer come ends now and not at its timeout.
    std::lock_guard lock(mutex_);
    *closed = true;
    changed_.notify_all();
}

void ChildProcess::write(const std::string& input) {
    const char* data = input.data();
    std::size_t left = input.size();
    // A pipe may take just part of the data, so the loop goes on from where the last write
    // stopped. It blocks while the pipe is full; the reader threads keep draining the child's
    // output meanwhile, so a child that echoes its input does not get stuck.
    while (left > 0 && stdinFd_ >= 0) {
        ssize_t n = ::write(stdinFd_, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // the child stopped reading
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

void ChildProcess::closeInput() {
    if (stdinFd_ >= 0) {
        ::close(stdinFd_);
        // The -1 makes later writes and closes do nothing, and keeps a reused descriptor number
        // from being closed by mistake.
        stdinFd_ = -1;
    }
}

bool ChildProcess::waitForInputTaken(std::chrono::milliseconds timeout) {
    // A pipe gives no event when it is emptied: look every millisecond, within the bound.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int unread = 0;
        // FIONREAD gives the bytes still in the pipe. Input that is already closed counts as
        // taken.
        if (stdinFd_ < 0 || ::ioctl(stdinFd_, FIONREAD, &unread) != 0 || unread == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(out_, outClosed_, text, timeout);
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds timeout) {
    return waitFor(err_, errClosed_, text, timeout);
}

bool ChildProcess::waitFor(const std::string& stream, const bool& closed, const std::string& text,
                           std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Only the part that arrived since the last look can complete a match.
    std::size_t from = 0;
    bool found = false;
    changed_.wait_for(lock, timeout, [&] {
        found = stream.find(text, from) != std::string::npos;
        // With 10 bytes seen and a text of 4, the next look starts at 7, the first place where a
        // match could include a new byte. A text split between two reads is therefore still found.
        from = stream.size() >= text.size() ? stream.size() - text.size() + 1 : 0;
        // The search comes before the check of closed, so text in the last bytes before the end
        // still counts.
        return found || closed;
    });
    return found;
}

std::string ChildProcess::waitForOutputLine(const std::string& start,
                                            std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::string rest;
    changed_.wait_for(lock, timeout, [&] {
        // The search restarts at the beginning each time, since a line seen earlier without its
        // line feed may be whole now. For output "a\nport 5\n" and start "port ", at is 2, end is
        // 8 and the rest is "5".
        for (auto at = out_.find(start); at != std::string::npos; at = out_.find(start, at + 1)) {
            auto end = out_.find('\n', at);
            if ((at == 0 || out_[at - 1] == '\n') && end != std::string::npos) {
                rest = out_.substr(at + start.size(), end - at - start.size());
                return true;
            }
        }
        return outClosed_;
    });
    return rest;
}

std::string ChildProcess::errorSoFar() const {
    std::lock_guard lock(mutex_);
    return err_;
}

std::string ChildProcess::outputSoFar() const {
    std::lock_guard lock(mutex_);
    return out_;
}

Outcome ChildProcess::finish(std::chrono::milliseconds timeout) {
    if (finished_) {
        return outcome_;
    }
    finished_ = true;
    // Closing comes before the wait, because a child that reads until end of input would otherwise
    // run into the timeout.
    closeInput();
    int status = 0;
    if (pid_ > 0) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                break;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                // The second waitpid blocks until the killed child is reaped, so status then tells
                // how it ended.
                outcome_.timedOut = true;
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // Joining before the copy below makes the outcome hold the output up to end of file. The
    // threads are not joinable when the constructor returned early because a pipe failed.
    if (outReader_.joinable()) {
        outReader_.join();
    }
    if (errReader_.joinable()) {
        errReader_.join();
    }
    std::lock_guard lock(mutex_);
    outcome_.out = out_;
    outcome_.err = err_;
    if (WIFEXITED(status)) {
        outcome_.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        outcome_.signal = WTERMSIG(status);
    }
    return outcome_;
}

std::string clientBinary() {
    // ROOMCHAT_CLIENT names another program to test in its place, such as a launcher that runs
    // the Windows build under wine.
    const char* other = std::getenv("ROOMCHAT_CLIENT");
    // An empty variable counts as unset.
    return other != nullptr && *other != '\0' ? other : ROOMCHAT_CLIENT_BINARY;
}
std::string serverBinary() {
    return ROOMCHAT_SERVER_BINARY;
}

bool clientOnWindows() {
    const char* os = std::getenv("ROOMCHAT_CLIENT_OS");
    return os != nullptr && std::string_view(os) == "windows";
}

std::string maskSystemReasons(const std::string& text) {
    if (!clientOnWindows()) {
        return text;
    }
    static const std::vector<std::string> kBefore{
        "Error while connecting to room (transfering packet): ",
        "Error while waiting response from the server: ",
        "Error while checking username (writing): ",
        "Error while reading response from server: ",
        "Server unexpectedly closed connection: ",
        "Message wasn't sent: "};
    // A reason ends at a line feed, or where the next message starts (some are printed bare).
    static const std::vector<std::string> kAfter{"\n", "Message wasn't sent: ", "Exiting: "};
    std::string masked = text;
    for (const std::string& before : kBefore) {
        for (auto at = masked.find(before); at != std::string::npos;
             at = masked.find(before, at + 1)) {
            // "Message wasn't sent: Broken pipe\n" becomes "Message wasn't sent: {reason}\n". The
            // nearest of the end marks wins, and without one the reason runs to the end of the
            // text.
            std::size_t from = at + before.size();
            std::size_t end = masked.size();
            for (const std::string& after : kAfter) {
                end = std::min(end, masked.find(after, from));
            }
            // An empty reason is left empty, so a comparison still shows that it is absent.
            if (end > from && masked.compare(from, end - from, "EOF") != 0) {
                masked.replace(from, end - from, "{reason}");
            }
        }
    }
    return masked;
}

Outcome runClient(const std::vector<std::string>& args, const std::string& input) {
    ChildProcess child(clientBinary(), args, {TestPki::get().certFileEnv()});
    child.write(input);
    return child.finish();
}

std::string maskPorts(const std::string& output) {
    std::string masked = output;
    for (const char* label : {"remote address: ", "local  address: "}) {
        auto at = masked.find(label);
        auto end = at == std::string::npos ? at : masked.find('\n', at);
        // The last colon before the line feed precedes the port, even when the address has colons
        // of its own. A label without a finished line is left alone.
        auto colon = end == std::string::npos ? end : masked.rfind(':', end);
        if (colon != std::string::npos && colon > at) {
            masked.replace(colon + 1, end - colon - 1, "{port}");
        }
    }
    return masked;
}

std::string connectedReport(const std::string& address, const std::string& ip) {
    return "Trying to connect to " + address +
           "\n\nConnected successfully;\nremote address: " + ip + ":{port}\nlocal  address: " + ip +
           ":{port}\n\nUsing protocol version 1\n";
}

}  // namespace testing_support
