// How received messages are shown when standard output is a terminal: as text that cannot act on
// the terminal and cannot pass for a message of its own. Bytes that could act are shown in the
// notation of escape.hpp; a line feed inside a message and the client's own wrapping at the
// window width both start a continuation row indented under the text, so only the client ever
// puts "Roommate: " at the start of a row. Pure: the caller supplies the width and does the
// writing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "client/platform/text_width.hpp"

namespace roomchat {

inline constexpr std::string_view kPiecePrefix = "Roommate: ";

// Appends the rows that show one received message (the text of one TLS record): the prefix, the
// text, a final line feed. `columns` is the window width; narrower than the prefix and the widest
// escape, or 0, means no wrapping. A row that is full breaks after its last space when that
// space lies in the last third of the row's text, so a word moves to the next row whole; without
// such a space it breaks at the window's edge. Bytes that end the text inside a UTF-8 character
// are shown escaped.
void formatMessage(std::string_view text, std::size_t columns, std::string& out);

}  // namespace roomchat
