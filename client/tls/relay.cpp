#include "relay.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include "console.hpp"
#include "display.hpp"
#include "protocol.hpp"
#include "terminal.hpp"

namespace roomchat {

ServerGone::ServerGone() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
        read_ = UniqueFd(fds[0]);
        write_ = UniqueFd(fds[1]);
    }
}

void ServerGone::announce() {
    announced_.store(true);
    if (write_) {
        const char byte = 0;
        while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
    }
}

bool ServerGone::announced() const {
    return announced_.load();
}

LineReader::LineReader(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

bool LineReader::hasBufferedLine() const {
    return std::memchr(buffer_.data() + start_, '\n', end_ - start_) != nullptr;
}

Status LineReader::next(std::string& line) {
    line.clear();
    for (;;) {
        const char* begin = buffer_.data() + start_;
        const auto* lf = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
        if (lf != nullptr) {
            line.append(begin, lf);
            start_ += static_cast<std::size_t>(lf - begin) + 1;
            return success();
        }
        line.append(begin, end_ - start_);
        start_ = end_ = 0;
        if (atEnd_) {
            return line.empty() ? Status(endOfStream()) : success();
        }
        if (wakeFd_ >= 0) {
            pollfd waits[] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return fail(std::strerror(errno));
            }
            if (waits[1].revents != 0) {
                return fail("woken");
            }
        }
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n > 0) {
            end_ = static_cast<std::size_t>(n);
        } else if (n == 0) {
            atEnd_ = true;
        } else if (errno != EINTR) {
            return fail(std::strerror(errno));
        }
    }
}

Status sendMessages(Connection& connection, LineReader& lines, const ServerGone* gone) {
    std::string line;
    for (;;) {
        auto read = lines.next(line);
        // A line typed after the server's end could not reach the room.
        if (gone != nullptr && gone->announced()) {
            return fail("the server has gone");
        }
        if (!read) {
            print(join({"Exiting: ", read.error(), "\n"}));
            return read.atEnd() ? success() : read;
        }
        // While more typed lines wait in the buffer they may share TCP segments; a line typed
        // alone leaves at once.
        if (auto sent = sendMessage(connection, line, lines.hasBufferedLine()); !sent) {
            print(join({"Message wasn't sent: ", sent.error()}));
        }
    }
}

namespace {

// "Roommate: ", the piece exactly as received and a line feed, in one write(2) and without a
// copy (writev gathers the three parts). A short write, rare on a pipe, finishes with writeAll.
void printPiece(std::string_view piece) {
    static constexpr std::string_view kPrefix = "Roommate: ";
    iovec parts[] = {{const_cast<char*>(kPrefix.data()), kPrefix.size()},
                     {const_cast<char*>(piece.data()), piece.size()},
                     {const_cast<char*>("\n"), 1}};
    const std::size_t total = kPrefix.size() + piece.size() + 1;
    ssize_t n;
    do {
        n = ::writev(STDOUT_FILENO, parts, 3);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || static_cast<std::size_t>(n) == total) {
        return;  // a failed print has nowhere to be reported, as in writeAll
    }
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

}  // namespace

void listenForMessages(const std::shared_ptr<Connection>& connection, ServerGone* gone) {
    if (stdoutIsTerminal()) {
        return showMessagesOnTerminal(*connection, gone);
    }
    std::array<char, kIncomingPieceCapacity> buffer;
    for (;;) {
        auto got = connection->read(buffer.data(), buffer.size());
        if (!got) {
            // After our own close at the end of input the failed read is no news to anyone.
            if (!connection->closedLocally()) {
                print(join({"Server unexpectedly closed connection: ", got.error(), "\n"}));
            }
            return;
        }
        printPiece(std::string_view(buffer.data(), *got));
    }
}

void showMessagesOnTerminal(Connection& connection, ServerGone* gone) {
    // One record is one message: its pieces are gathered and shown together, so nothing after
    // the first piece of a record can start a "Roommate: " row of its own. A record holds at
    // most 16 KiB (TLS's own limit), and the rest of a record is already decrypted when a piece
    // of it has been read.
    std::string message;
    std::string shown;
    for (;;) {
        std::array<char, kIncomingPieceCapacity> buffer{};
        auto got = connection.readPiece(buffer.data(), buffer.size());
        shown.clear();
        if (!got) {
            if (!connection.closedLocally()) {
                if (!message.empty()) {
                    formatMessage(message, terminalColumns(), shown);
                }
                shown += join({"Server unexpectedly closed connection: ", got.error(), "\n"});
                printAboveEditor(shown);
                if (gone != nullptr) {
                    gone->announce();
                }
            }
            return;
        }
        message.append(buffer.data(), got->size);
        if (got->recordGoesOn) {
            continue;
        }
        formatMessage(message, terminalColumns(), shown);
        message.clear();
        printAboveEditor(shown);
    }
}

Status sendEditedLines(Connection& connection, const ServerGone* gone) {
    for (;;) {
        auto line = editLine(gone != nullptr ? gone->fd() : -1);
        if (gone != nullptr && gone->announced()) {
            // The server's end was the last thing printed, and the run ends under it: a line
            // typed after it could not reach the room.
            stopEditor(true);
            return fail("the server has gone");
        }
        if (!line) {
            stopEditor();
            print(join({"Exiting: ", line.error(), "\n"}));
            return line.atEnd() ? success() : fail(line.error());
        }
        if (auto sent = sendMessage(connection, *line); !sent) {
            printAboveEditor(join({"Message wasn't sent: ", sent.error()}));
        }
    }
}

namespace {

struct ReceiveTask {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<ServerGone> gone;
};

void* receiveThread(void* argument) {
    std::unique_ptr<ReceiveTask> task(static_cast<ReceiveTask*>(argument));
    listenForMessages(task->connection, task->gone.get());
    return nullptr;
}

// A detached thread that holds its own references to the connection and to the notice, so they
// outlive main's use of them for as long as the thread still reads.
Status startReceiveThread(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<ServerGone>& gone) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* argument = new ReceiveTask{connection, gone};
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, receiveThread, argument);
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete argument;
        return fail(std::strerror(rc));
    }
    return success();
}

}  // namespace

Status runRelay(const std::shared_ptr<Connection>& connection) {
    // The editor is up before the first piece arrives, so every piece is drawn above it, and
    // before the invitation to write, so no key typed after it is echoed twice.
    const bool editing = editorWanted() && startEditor(EditorUse::chat);
    printAboveEditor(
        "Starting service for reading for new messages...\n\nNow you can write messages\n\n");
    // In a terminal a person is there to see that the server has gone, and nothing typed after
    // it can reach the room: the run ends. Piped input goes on, as TLS allows a peer to read
    // after its close_notify.
    std::shared_ptr<ServerGone> gone;
    if (inTerminal()) {
        gone = std::make_shared<ServerGone>();
    }
    if (auto started = startReceiveThread(connection, gone); !started) {
        print(join({"Error while starting the receive task: ", started.error(), "\n"}));
        return started;
    }
    if (editing) {
        return sendEditedLines(*connection, gone.get());
    }
    LineReader lines(STDIN_FILENO, gone ? gone->fd() : -1);
    return sendMessages(*connection, lines, gone.get());
}

}  // namespace roomchat
