// The message relay, the chat itself: typed lines go to the room one message per line, and a
// receive thread shows everything the server sends as "Roommate: " lines.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "client/connection.hpp"
#include "client/platform/console_io.hpp"
#include "shared/result.hpp"

namespace roomchat {

// The receive thread's word to the send loop that the server has ended the connection, for a
// run in a terminal, which then ends. It wakes the send loop's wait for input.
class ServerGone {
  public:
    ServerGone() = default;
    ServerGone(const ServerGone&) = delete;
    ServerGone& operator=(const ServerGone&) = delete;

    void announce();
    bool announced() const;
    const Waker& waker() const { return waker_; }

  private:
    Waker waker_;
    std::atomic<bool> announced_{false};
};

// A line's text once its line feed is gone. With LineEnd::crlf a carriage return right before
// the line feed belongs to the line end and goes too; with LineEnd::lf it stays in the text.
std::string_view lineText(std::string_view beforeLineFeed, LineEnd end);

// Lines from an input through one 4096-byte buffer. A line longer than the buffer is assembled
// whole. The input is read from where earlier readers left it. With a waker, a wait for input
// also ends when it is woken (the failure "woken").
class LineReader {
  public:
    explicit LineReader(InputHandle input, const Waker* waker = nullptr,
                        LineEnd lineEnd = LineEnd::lf);

    // The next line without its line end (lineText). At the end of input a last line without a
    // line feed is yielded as it is; then the end of stream (endOfStream()).
    Status next(std::string& line);

    // True when a whole further line is already in the buffer, so no read is needed for it.
    bool hasBufferedLine() const;

  private:
    InputHandle input_;
    const Waker* waker_;
    LineEnd lineEnd_;
    std::array<char, 4096> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

// Sends each line read as one message until the input ends. Succeeds at the end of input; a
// read error of the input is its failure. A message that cannot be sent is reported and the loop
// goes on. With `gone`, the loop ends quietly, as a failure, once the server has gone.
Status sendMessages(Connection& connection, LineReader& lines, const ServerGone* gone = nullptr);

// Reads the connection and prints each piece until a read fails. Runs on its own thread and
// shares the connection with the sending thread. When a read fails that the client's own close
// did not cause, "Server unexpectedly closed connection: ..." is printed; on a terminal `gone`,
// if given, is then announced.
void listenForMessages(const std::shared_ptr<Connection>& connection, ServerGone* gone = nullptr);

// listenForMessages when standard output is a terminal: the pieces of one TLS record are shown
// together as one message through formatMessage, above the edited line when the editor runs.
void showMessagesOnTerminal(Connection& connection, ServerGone* gone = nullptr);

// sendMessages with the line editor: each edited line is sent as one message until Ctrl-D on
// an empty line or the end of input. With `gone`, the editor is stopped, with the typed line
// taken off the screen, once the server has gone, and the loop ends as a failure.
Status sendEditedLines(Connection& connection, const ServerGone* gone = nullptr);

// Starts the receive thread (never joined: the process ends with it) and runs the send loop on
// the calling thread until standard input ends; with the line editor when editorWanted(). In a
// terminal (inTerminal()) the relay also ends, as a failure, when the server goes.
Status runRelay(const std::shared_ptr<Connection>& connection);

}  // namespace roomchat
