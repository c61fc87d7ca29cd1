// The standard streams on POSIX: descriptors 0, 1 and 2.
#include "client/platform/console_io.hpp"

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "client/platform/posix/waker.hpp"
#include "shared/platform/posix/descriptor.hpp"
#include "shared/platform/system_error.hpp"

namespace roomchat {

void prepareStandardStreams() {}

void writeOut(std::string_view text) {
    writeAll(STDOUT_FILENO, text);
}

void writeErr(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

// One writev(2), so that the parts leave in one write without a copy. A short write, rare on a
// pipe, finishes with writeAll.
void writeOutParts(std::string_view first, std::string_view second, std::string_view third) {
    // iov_base is a pointer to non-const, hence the casts; writev only reads from the parts.
    iovec parts[] = {{const_cast<char*>(first.data()), first.size()},
                     {const_cast<char*>(second.data()), second.size()},
                     {const_cast<char*>(third.data()), third.size()}};
    const std::size_t total = first.size() + second.size() + third.size();
    ssize_t n;
    do {
        // EINTR means that no byte was written, so repeating the whole call prints nothing twice.
        n = ::writev(STDOUT_FILENO, parts, 3);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == total) {
        return;  // a failed print has nowhere to be reported, as in writeAll
    }
    // Skips what has already gone out. With parts of 10, 5 and 1 bytes and n = 12, the first part
    // is passed over and leaves done = 2, the second sends its last 3 bytes, and the third goes
    // out whole.
    std::size_t done = static_cast<std::size_t>(n);
    for (const iovec& part : parts) {
        if (done >= part.iov_len) {
            done -= part.iov_len;
            continue;
        }
        writeAll(STDOUT_FILENO, std::string_view(static_cast<const char*>(part.iov_base) + done,
                                                 part.iov_len - done));
        done = 0;
    }
}

void silenceOutput() {
    // Descriptors 1 and 2 stay open and only change their target, so a print running in another
    // thread still finds a valid descriptor. If the open fails, output stays visible.
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
    }
}

bool stdinIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool stdoutIsTerminal() {
    // Asked on the first call and then kept, so the answer stays the same after silenceOutput has
    // redirected the descriptor.
    static const bool terminal = isatty(STDOUT_FILENO) == 1;
    return terminal;
}

std::size_t windowColumns() {
    winsize size{};
    // The call fails when standard output is not a terminal, and the resulting 0 makes
    // formatMessage leave rows unwrapped.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0) {
        return size.ws_col;
    }
    return 0;
}

LineEnd inputLineEnd() {
    return LineEnd::lf;
}

ConsoleSystem consoleSystem() {
    return ConsoleSystem::posix;
}

InputHandle standardInput() {
    return STDIN_FILENO;
}

Result<std::size_t> readInput(InputHandle input, char* buffer, std::size_t capacity) {
    for (;;) {
        ssize_t n = ::read(input, buffer, capacity);
        if (n >= 0) {
            return static_cast<std::size_t>(n);
        }
        if (errno != EINTR) {
            return fail(systemErrorText(errno));
        }
    }
}

Waker::Waker() : native_(std::make_unique<Native>()) {
    int fds[2];
    // If no pipe can be made, both ends stay unset and wake() does nothing.
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        native_->read = UniqueFd(fds[0]);
        native_->write = UniqueFd(fds[1]);
    }
}

Waker::~Waker() = default;

void Waker::wake() {
    if (native_->write) {
        const char byte = 0;
        // The byte's value carries nothing. Nothing here reads it back, so the pipe stays readable
        // and later waits end at once too.
        while (::write(native_->write.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

Result<bool> waitForInput(InputHandle input, const Waker& waker) {
    pollfd waits[] = {{input, POLLIN, 0}, {waker.native().read.get(), POLLIN, 0}};
    for (;;) {
        if (::poll(waits, 2, -1) >= 0) {
            // The waker wins when both are ready. Otherwise the input caused the return, possibly
            // by a hang-up or an error, which the next read then reports.
            return waits[1].revents == 0;
        }
        if (errno != EINTR) {
            return fail(systemErrorText(errno));
        }
    }
}

}  // namespace roomchat
