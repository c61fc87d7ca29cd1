// The terminal display over any message and any window width: no output byte is a control byte
// other than TAB and the line feeds the display adds; each message shows as one "Roommate: "
// row whose continuation rows start with the indent; the output is valid UTF-8 with no
// character that must be escaped; and with wrapping on, no row is wider than the window.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/display.hpp"
#include "shared/escape.hpp"

namespace {

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

const std::string kIndent(roomchat::kPiecePrefix.size(), ' ');

// One message's output: the prefix, then rows joined by a line feed and the indent, then a final
// line feed.
void checkLines(std::string_view out, std::size_t columns) {
    check(out.starts_with(roomchat::kPiecePrefix) && out.ends_with('\n'));
    const bool wrap = columns >= roomchat::kPiecePrefix.size() + 8;
    std::size_t column = 0;
    for (std::size_t at = 0; at < out.size();) {
        roomchat::Utf8Unit unit = roomchat::decodeUtf8(out.substr(at));
        check(unit.codePoint.has_value());
        char32_t c = *unit.codePoint;
        if (c == U'\n') {
            std::string_view rest = out.substr(at + 1);
            check(rest.empty() || rest.starts_with(kIndent));
            column = 0;
        } else if (c == U'\t') {
            column = (column / 8 + 1) * 8;
        } else {
            check(!roomchat::mustEscape(c));
            column += roomchat::displayWidth(c);
        }
        check(!wrap || column <= columns);
        at += unit.size;
    }
}

}  // namespace

// The first byte is the window width, the second the size of every message (1 to 256 bytes).
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t columns = data[0];
    const std::size_t messageSize = std::size_t{data[1]} + 1;
    std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    while (!input.empty()) {
        std::string out;
        roomchat::formatMessage(input.substr(0, messageSize), columns, out);
        checkLines(out, columns);
        input.remove_prefix(std::min(messageSize, input.size()));
    }
    return 0;
}
