// The readable text of an error code of the system: strerror(errno) on POSIX; on Windows the
// system's own message for a Win32 or Winsock code, in UTF-8, or the code's name and number
// where Windows has no message for it. Never a bare number.
#pragma once

#include <string>

namespace roomchat {

std::string systemErrorText(int code);

}  // namespace roomchat
