// The Windows side of the socket layer: Winsock 2's headers and its socket handle.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

namespace roomchat {

using NativeSocket = SOCKET;
inline constexpr NativeSocket kNoSocket = INVALID_SOCKET;

}  // namespace roomchat
