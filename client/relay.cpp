#include "client/relay.hpp"

#include <cstring>
#include <system_error>
#include <thread>

#include "client/console.hpp"
#include "client/display.hpp"
#include "client/line_editor.hpp"
#include "client/protocol.hpp"
#include "client/terminal.hpp"
#include "client/window_size.hpp"

namespace roomchat {

void ServerGone::announce() {
    announced_.store(true);
    waker_.wake();
}

bool ServerGone::announced() const {
    return announced_.load();
}

std::string_view lineText(std::string_view beforeLineFeed, LineEnd end) {
    if (end == LineEnd::crlf && beforeLineFeed.ends_with('\r')) {
        beforeLineFeed.remove_suffix(1);
    }
    return beforeLineFeed;
}

LineReader::LineReader(InputHandle input, const Waker* waker, LineEnd lineEnd)
    : input_(input), waker_(waker), lineEnd_(lineEnd) {}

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
            line.resize(lineText(line, lineEnd_).size());
            return success();
        }
        line.append(begin, end_ - start_);
        start_ = end_ = 0;
        if (atEnd_) {
            return line.empty() ? Status(endOfStream()) : success();
        }
        if (waker_ != nullptr) {
            auto ready = waitForInput(input_, *waker_);
            if (!ready) {
                return fail(ready.error());
            }
            if (!*ready) {
                return fail("woken");
            }
        }
        auto n = readInput(input_, buffer_.data(), buffer_.size());
        if (!n) {
            return fail(n.error());
        }
        end_ = *n;
        atEnd_ = *n == 0;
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
        // "Roommate: ", the piece exactly as received and a line feed, in one write and without
        // a copy where the system gathers.
        writeOutParts(kPiecePrefix, std::string_view(buffer.data(), *got), "\n");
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
        auto line = editLine(gone != nullptr ? &gone->waker() : nullptr);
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

// A detached thread that holds its own references to the connection and to the notice, so they
// outlive main's use of them for as long as the thread still reads. std::thread reports a
// thread that cannot start by throwing; it is turned into a failure here, where it happens.
Status startReceiveThread(const std::shared_ptr<Connection>& connection,
                          const std::shared_ptr<ServerGone>& gone) {
    try {
        std::thread([connection, gone] { listenForMessages(connection, gone.get()); }).detach();
    } catch (const std::system_error& error) {
        return fail(error.code().message());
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
    LineReader lines(standardInput(), gone ? &gone->waker() : nullptr, inputLineEnd());
    return sendMessages(*connection, lines, gone.get());
}

}  // namespace roomchat
