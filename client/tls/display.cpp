#include "display.hpp"

#include <algorithm>
#include <iterator>

#include "escape.hpp"

namespace roomchat {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// A small table rather than wcwidth(3): the result must not depend on the process's locale,
// and an error here only moves a wrap, never lets text reach the first column.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A},
    {0x064B, 0x065F}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF},
    {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF}};
constexpr Range kWide[] = {{0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
                           {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
                           {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE30, 0xFE4F},
                           {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
                           {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t c) {
    auto it = std::upper_bound(std::begin(ranges), std::end(ranges), c,
                               [](char32_t value, const Range& r) { return value < r.first; });
    return it != std::begin(ranges) && c <= std::prev(it)->last;
}

constexpr std::size_t kTabStop = 8;
// The widest escape, "<U+XXXX>": a window narrower than the prefix and one of these cannot be
// wrapped sensibly, so it is not wrapped at all.
constexpr std::size_t kWidestToken = 8;

}  // namespace

std::size_t displayWidth(char32_t c) {
    if (inRanges(kZeroWidth, c)) {
        return 0;
    }
    return inRanges(kWide, c) ? 2 : 1;
}

void PieceDisplay::format(std::string_view piece, std::size_t columns, std::string& out) {
    std::string joined;
    std::string_view text = piece;
    if (heldSize_ > 0) {
        joined.assign(held_.data(), heldSize_);
        joined.append(piece);
        text = joined;
        heldSize_ = 0;
    }
    // Only the last character can be cut off: look back from the end for its lead byte, and
    // hold it when what follows could still become a valid character.
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        const auto b = static_cast<unsigned char>(text[text.size() - back]);
        if (b < 0x80) {
            break;
        }
        if (b >= 0xC0) {
            std::string_view tail = text.substr(text.size() - back);
            if (decodeUtf8(tail).truncated) {
                tail.copy(held_.data(), tail.size());
                heldSize_ = tail.size();
                text.remove_suffix(tail.size());
            }
            break;
        }
    }
    if (text.empty()) {
        return;
    }
    layout(text, columns, out);
}

void PieceDisplay::flush(std::size_t columns, std::string& out) {
    if (heldSize_ == 0) {
        return;
    }
    std::string bytes(held_.data(), heldSize_);
    heldSize_ = 0;
    // Held bytes are a truncated character: layout shows them escaped, one byte at a time.
    layout(bytes, columns, out);
}

void PieceDisplay::layout(std::string_view text, std::size_t columns, std::string& out) {
    const std::size_t indent = kPiecePrefix.size();
    const bool wrap = columns >= indent + kWidestToken;
    out.append(kPiecePrefix);
    std::size_t column = indent;
    auto newLine = [&] {
        out += '\n';
        out.append(indent, ' ');
        column = indent;
    };
    // Starts a continuation line first when `width` more columns would not fit.
    auto room = [&](std::size_t width) {
        if (wrap && column + width > columns && column > indent) {
            newLine();
        }
    };
    std::string escaped;
    while (!text.empty()) {
        Utf8Unit unit = decodeUtf8(text);
        std::string_view bytes = text.substr(0, unit.size);
        text.remove_prefix(unit.size);
        if (unit.codePoint == U'\n') {
            newLine();
        } else if (unit.codePoint == U'\t') {
            std::size_t next = (column / kTabStop + 1) * kTabStop;
            // A tab never wraps on a terminal: it stops at the last column.
            if (wrap && next >= columns) {
                newLine();
                next = (column / kTabStop + 1) * kTabStop;
            }
            out += '\t';
            column = next;
        } else if (!unit.codePoint || mustEscape(*unit.codePoint)) {
            escaped.clear();
            appendEscaped(escaped, bytes, unit.codePoint);
            room(escaped.size());
            out += escaped;
            column += escaped.size();
        } else {
            std::size_t width = displayWidth(*unit.codePoint);
            room(width);
            out.append(bytes);
            column += width;
        }
    }
    out += '\n';
}

}  // namespace roomchat
