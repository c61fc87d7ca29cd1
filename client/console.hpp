// The console: every print to standard output, and `readWord`, the word reader that every
// set-up question uses. Standard input is read here one byte at a time and never buffered, so
// the relay's line reader takes up the input exactly where the last word ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "shared/io.hpp"
#include "shared/result.hpp"

namespace roomchat {

// Writes the text to standard output in one write (console_io.hpp).
void print(std::string_view text);

// Writes the text to standard error, where the client's own notes go beside the dialogue.
void printError(std::string_view text);

// A source of single bytes: standard input in the program, a string in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The next byte (0..255), -1 at the end of input, or the read error's text.
    virtual Result<int> nextByte() = 0;
    // The question's last row, printed just before its answer is read: a source that edits lines
    // draws the answer after it.
    virtual void prompted(std::string_view) {}
};

// Prints a question as print does and tells the source how its last row ends.
void ask(ByteSource& input, std::string_view question);

// Reads standard input one byte per read.
class StdinBytes final : public ByteSource {
  public:
    Result<int> nextByte() override;
};

// True for the white-space code points that separate words.
bool isWordSpace(char32_t codePoint);

// One white-space-delimited word. Leading white space is skipped; the white-space character that
// ends the word is consumed, and nothing after it. Input that is not valid UTF-8 is kept
// unchanged as word bytes. Fails with the end of stream (endOfStream()) when the input ends before
// a word starts.
Result<std::string> readWord(ByteSource& source);

}  // namespace roomchat
