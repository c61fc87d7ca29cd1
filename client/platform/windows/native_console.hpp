// The Windows side of the console layer: standard input is a HANDLE, a console or a pipe.
#pragma once

#include <windows.h>

namespace roomchat {

using InputHandle = HANDLE;

}  // namespace roomchat
