#include "relay.hpp"

#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include "console.hpp"
#include "display.hpp"
#include "protocol.hpp"
#include "terminal.hpp"

namespace roomchat {

LineReader::LineReader(int fd) : fd_(fd) {}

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

Status sendMessages(Connection& connection, LineReader& lines) {
    std::string line;
    for (;;) {
        if (auto read = lines.next(line); !read) {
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

void listenForMessages(const std::shared_ptr<Connection>& connection) {
    if (stdoutIsTerminal()) {
        return showMessagesOnTerminal(*connection);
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

void showMessagesOnTerminal(Connection& connection) {
    PieceDisplay display;
    std::string shown;
    for (;;) {
        std::array<char, kIncomingPieceCapacity> buffer{};
        auto got = connection.read(buffer.data(), buffer.size());
        shown.clear();
        if (!got) {
            if (!connection.closedLocally()) {
                display.flush(terminalColumns(), shown);
                shown += join({"Server unexpectedly closed connection: ", got.error(), "\n"});
                printAboveEditor(shown);
            }
            return;
        }
        display.format(std::string_view(buffer.data(), *got), terminalColumns(), shown);
        if (!shown.empty()) {
            printAboveEditor(shown);
        }
    }
}

Status sendEditedLines(Connection& connection) {
    for (;;) {
        auto line = editLine();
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

void* receiveThread(void* argument) {
    std::unique_ptr<std::shared_ptr<Connection>> connection(
        static_cast<std::shared_ptr<Connection>*>(argument));
    listenForMessages(*connection);
    return nullptr;
}

// A detached thread that holds its own reference to the connection, so the connection outlives
// main's use of it for as long as the thread still reads.
Status startReceiveThread(const std::shared_ptr<Connection>& connection) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    auto* argument = new std::shared_ptr<Connection>(connection);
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
    const bool editing = editorWanted() && startEditor();
    printAboveEditor(
        "Starting service for reading for new messages...\n\nNow you can write messages\n\n");
    if (auto started = startReceiveThread(connection); !started) {
        print(join({"Error while starting the receive task: ", started.error(), "\n"}));
        return started;
    }
    if (editing) {
        return sendEditedLines(*connection);
    }
    LineReader lines(STDIN_FILENO);
    return sendMessages(*connection, lines);
}

}  // namespace roomchat
