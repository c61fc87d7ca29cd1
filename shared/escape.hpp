// The one notation in which the programs show bytes that came from the network and could
// otherwise act on a terminal or pass for the programs' own text:
//
//   \xNN       a control byte (C0 other than those below, DEL), or a byte that is not part of
//              valid UTF-8; two lower-case hex digits
//   \t \n \r   TAB, line feed and carriage return, where they are escaped at all
//   \\ \"      a backslash and a double quote, inside quoted strings only
//   <U+XXXX>   a valid character that must not reach a terminal as itself: the C1 controls
//              U+0080-U+009F and the bidirectional overrides and isolates (U+202A-U+202E,
//              U+2066-U+2069); four or more upper-case hex digits
//
// Everything else, valid UTF-8 included, stays as it is.
//
// Log lines use the same notation, so a name or a reply from Redis can neither forge a log line
// nor hide in one, while a valid name in any script stays readable.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace roomchat {

// One UTF-8 character, or one byte that is not part of a valid one, at the start of a text.
struct Utf8Unit {
    std::size_t size = 0;               // bytes taken: 1 to 4, 0 only for an empty text
    std::optional<char32_t> codePoint;  // nothing for a byte that is not valid UTF-8
    bool truncated = false;             // the text ends inside a character that was valid so far
};

Utf8Unit decodeUtf8(std::string_view text);

// True for the code points that are never shown as themselves: C0 controls, DEL, C1 controls
// and the bidirectional overrides and isolates.
bool mustEscape(char32_t codePoint);

// Appends the notation for one unit that must be escaped (or is not valid UTF-8).
void appendEscaped(std::string& out, std::string_view bytes, std::optional<char32_t> codePoint);

// The text between double quotes, escaped like a C string literal: `"12\n"`. Safe to print
// in any mode; a reader can tell every byte of the original.
std::string quote(std::string_view text);

// For log lines, text from a peer (a username, a reply from Redis) in the notation above:
// appendForLog adds it bare, without quotes around it; escapeForLog is quote().
void appendForLog(std::string& out, std::string_view text);
std::string escapeForLog(std::string_view text);

}  // namespace roomchat
