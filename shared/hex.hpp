// Lowercase hexadecimal, for digests, ids and escaped bytes.
#pragma once

#include <cstddef>
#include <string>

namespace roomchat {

inline constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the two lowercase hex digits of one byte.
inline void appendHexByte(std::string& out, unsigned char byte) {
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 15]);
}

// The bytes as 2 * size lowercase hex digits.
inline std::string hexEncode(const unsigned char* bytes, std::size_t size) {
    std::string text;
    text.reserve(2 * size);
    for (std::size_t i = 0; i < size; ++i) {
        appendHexByte(text, bytes[i]);
    }
    return text;
}

}  // namespace roomchat
