// The console: every print to standard output, and `readWord`, the word reader that every
// set-up question uses. Standard input is read here one byte at a time and never buffered, so
// the relay's line reader takes up the input exactly where the last word ended.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "result.hpp"

namespace roomchat {

// Writes the whole text to the descriptor with one write(2) (more only if the kernel takes part
// of it). Bytes pass unchanged, NUL bytes included. A failure is not reported: there is nowhere
// left to report it.
void writeAll(int fd, std::string_view text);

// writeAll to standard output.
void print(std::string_view text);

// Joins pieces into one text so that a formatted message is printed in one write.
std::string join(std::initializer_list<std::string_view> pieces);

// A source of single bytes: standard input in the program, a string in tests.
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    // The next byte (0..255), -1 at the end of input, or the read error's text.
    virtual Result<int> nextByte() = 0;
};

// Reads file descriptor 0 one byte per read(2).
class StdinBytes final : public ByteSource {
  public:
    Result<int> nextByte() override;
};

// True for the white-space code points that separate words.
bool isWordSpace(char32_t codePoint);

// One white-space-delimited word. Leading white space is skipped; the white-space character that
// ends the word is consumed, and nothing after it. Input that is not valid UTF-8 is kept
// unchanged as word bytes. Fails with "EOF" when the input ends before a word starts.
Result<std::string> readWord(ByteSource& source);
Result<std::string> readWord();

}  // namespace roomchat
