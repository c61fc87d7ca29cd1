// The pieces of systemErrorText() on Windows, apart for the tests.
#pragma once

#include <string>
#include <string_view>

namespace roomchat {

// The symbolic name of a Winsock or common Win32 error code ("WSAETIMEDOUT"); empty if unknown.
std::string_view errorCodeName(int code);

// The text for a code given the system's message for it, which may be empty: the message
// without its line end, or else "NAME (number)" ("Windows error (number)" for a code without
// a known name).
std::string describeErrorCode(int code, std::wstring_view systemText);

}  // namespace roomchat
