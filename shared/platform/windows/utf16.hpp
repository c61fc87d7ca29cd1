// UTF-8, which the whole program uses, to and from UTF-16, which the wide-character Windows API
// takes. Text that is not valid (bytes that are not UTF-8, lone surrogates) becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace roomchat {

std::wstring utf16FromUtf8(std::string_view text);
std::string utf8FromUtf16(std::wstring_view text);

}  // namespace roomchat
