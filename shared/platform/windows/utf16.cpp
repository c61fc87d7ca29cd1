#include "shared/platform/windows/utf16.hpp"

#include <climits>

#include <windows.h>

namespace roomchat {

namespace {

// The API counts in int: longer texts go in pieces of this many units.
constexpr std::size_t kPiece = INT_MAX / 4;

}  // namespace

std::wstring utf16FromUtf8(std::string_view text) {
    std::wstring wide;
    while (!text.empty()) {
        // A piece ends before a UTF-8 continuation byte, so no character is cut in two.
        std::size_t size = text.size();
        if (size > kPiece) {
            size = kPiece;
            while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) {
                --size;
            }
        }
        const int in = static_cast<int>(size);
        const int out = MultiByteToWideChar(CP_UTF8, 0, text.data(), in, nullptr, 0);
        const std::size_t at = wide.size();
        wide.resize(at + static_cast<std::size_t>(out));
        MultiByteToWideChar(CP_UTF8, 0, text.data(), in, wide.data() + at, out);
        text.remove_prefix(size);
    }
    return wide;
}

std::string utf8FromUtf16(std::wstring_view text) {
    std::string narrow;
    while (!text.empty()) {
        // A piece ends before a low surrogate, so no pair is cut in two.
        std::size_t size = text.size();
        if (size > kPiece) {
            size = kPiece;
            if (text[size] >= 0xDC00 && text[size] <= 0xDFFF) {
                --size;
            }
        }
        const int in = static_cast<int>(size);
        const int out =
            WideCharToMultiByte(CP_UTF8, 0, text.data(), in, nullptr, 0, nullptr, nullptr);
        const std::size_t at = narrow.size();
        narrow.resize(at + static_cast<std::size_t>(out));
        WideCharToMultiByte(CP_UTF8, 0, text.data(), in, narrow.data() + at, out, nullptr, nullptr);
        text.remove_prefix(size);
    }
    return narrow;
}

}  // namespace roomchat
