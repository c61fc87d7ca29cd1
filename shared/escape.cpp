/*
 * Turns untrusted bytes into printable text one unit at a time: a unit is decoded, judged by its
 * code point, then copied, given a backslash or written in the escape notation. Quoting only wraps
 * that loop in double quotes, so bare and quoted log text escape alike.
 */
#include "shared/escape.hpp"

#include "shared/hex.hpp"

namespace roomchat {

Utf8Unit decodeUtf8(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {1, lead, false};
    }
    std::size_t extra = 0;
    char32_t cp = 0;
    // The second byte's range rules out overlong forms, surrogates and code points past
    // U+10FFFF at once, so a truncated character is one that could still become valid.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, cp = lead & 0x0F;
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, cp = lead & 0x07;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        // Continuation bytes cannot lead, 0xC0 and 0xC1 could only begin overlong forms, and leads
        // from 0xF5 up would pass U+10FFFF.
        return {1, std::nullopt, false};
    }
    for (std::size_t i = 1; i <= extra; ++i) {
        // Tested before the byte is read, which keeps the index inside the text.
        if (i == text.size()) {
            return {1, std::nullopt, true};
        }
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) {
            // Only the lead is consumed, so decoding resumes at the very next byte: 0xE2 followed
            // by "A" gives one invalid byte and then a plain "A".
            return {1, std::nullopt, false};
        }
        // Each continuation byte adds six bits: 0xC3 0xA9 starts with 3 and becomes 0xE9.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {extra + 1, cp, false};
}

bool mustEscape(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

void appendByte(std::string& out, unsigned char b) {
    switch (b) {
        case '\t':
            out += "\\t";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        default:
            out += "\\x";
            appendHexByte(out, b);
    }
}

}  // namespace

void appendEscaped(std::string& out, std::string_view bytes, std::optional<char32_t> codePoint) {
    if (!codePoint || *codePoint < 0x80) {
        for (char b : bytes) {
            appendByte(out, static_cast<unsigned char>(b));
        }
        return;
    }
    char digits[8];
    int n = 0;
    // Digits come out lowest first, padded to four, and are then written backwards: U+0085 is
    // stored as 5, 8, 0, 0 and shown as <U+0085>. Eight places hold any 32-bit value.
    for (char32_t c = *codePoint; c != 0 || n < 4; c >>= 4) {
        digits[n++] = kUpperHex[c & 0xF];
    }
    out += "<U+";
    while (n > 0) {
        out += digits[--n];
    }
    out += '>';
}

void appendForLog(std::string& out, std::string_view text) {
    while (!text.empty()) {
        Utf8Unit unit = decodeUtf8(text);
        std::string_view bytes = text.substr(0, unit.size);
        if (!unit.codePoint || mustEscape(*unit.codePoint)) {
            appendEscaped(out, bytes, unit.codePoint);
        } else if (*unit.codePoint == '"' || *unit.codePoint == '\\') {
            // Escaping the backslash keeps a typed backslash and "n" distinct from a real line
            // feed, even in text without quotes.
            out += '\\';
            out += bytes;
        } else {
            out += bytes;
        }
        // A non-empty text yields a size of at least 1, so the loop always ends.
        text.remove_prefix(unit.size);
    }
}

std::string quote(std::string_view text) {
    std::string out = "\"";
    appendForLog(out, text);
    out.push_back('"');
    return out;
}

std::string escapeForLog(std::string_view text) {
    return quote(text);
}

}  // namespace roomchat
