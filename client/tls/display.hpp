// How received pieces are shown when standard output is a terminal: as text that cannot act on
// the terminal and cannot pass for a line of its own. Bytes that could act are shown in the
// notation of escape.hpp; a line feed inside a piece and the client's own wrapping at the window
// width both start a continuation line indented under the text, so only the client ever puts
// "Roommate: " at the start of a row. Pure: the caller supplies the width and does the writing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace roomchat {

inline constexpr std::string_view kPiecePrefix = "Roommate: ";

// The columns one character takes on a terminal: 0 for combining and other zero-width marks,
// 2 for East Asian wide and full-width characters and emoji, 1 otherwise.
std::size_t displayWidth(char32_t codePoint);

// Formats a stream of pieces; it holds the incomplete UTF-8 character (at most 3 bytes) that a
// piece may end with, since pieces are cut at a fixed size whatever the text.
class PieceDisplay {
  public:
    // Appends the lines for one piece: the prefix, the text, a final line feed. `columns` is the
    // window width; narrower than the prefix and the widest escape, or 0, means no wrapping. A
    // piece that holds nothing but the start of a character appends nothing.
    void format(std::string_view piece, std::size_t columns, std::string& out);

    // Appends the held bytes, escaped, as a line of their own (for the end of the stream).
    void flush(std::size_t columns, std::string& out);

    std::size_t heldBytes() const { return heldSize_; }

  private:
    void layout(std::string_view text, std::size_t columns, std::string& out);

    std::array<char, 3> held_{};
    std::size_t heldSize_ = 0;
};

}  // namespace roomchat
