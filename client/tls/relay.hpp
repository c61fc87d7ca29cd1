// The message relay, the chat itself: typed lines go to the room one message per line, and a
// receive thread shows everything the server sends as "Roommate: " lines.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>

#include "connection.hpp"
#include "result.hpp"

namespace roomchat {

// Lines from a file descriptor through one 4096-byte buffer. A line longer than the buffer is
// assembled whole. The descriptor is read from where earlier readers left it.
class LineReader {
  public:
    explicit LineReader(int fd);

    // The next line without its final line feed (a carriage return before it stays). At the end
    // of input a last line without a line feed is yielded as it is; then the end of stream
    // (endOfStream()).
    Status next(std::string& line);

    // True when a whole further line is already in the buffer, so no read is needed for it.
    bool hasBufferedLine() const;

  private:
    int fd_;
    std::array<char, 4096> buffer_{};
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    bool atEnd_ = false;
};

// Sends each line read as one message until the input ends. Succeeds at the end of input; a
// read error of the input is its failure. A message that cannot be sent is reported and the loop
// goes on.
Status sendMessages(Connection& connection, LineReader& lines);

// Reads the connection and prints each piece until a read fails. Runs on its own thread and
// shares the connection with the sending thread.
void listenForMessages(const std::shared_ptr<Connection>& connection);

// listenForMessages when standard output is a terminal: each piece is shown through
// PieceDisplay, above the edited line when the editor runs.
void showMessagesOnTerminal(Connection& connection);

// sendMessages with the line editor: each edited line is sent as one message until Ctrl-D on
// an empty line or the end of input.
Status sendEditedLines(Connection& connection);

// Starts the receive thread (never joined: the process ends with it) and runs the send loop on
// the calling thread until standard input ends; with the line editor when editorWanted().
Status runRelay(const std::shared_ptr<Connection>& connection);

}  // namespace roomchat
