// The POSIX side of the socket layer: the system's socket headers and its socket handle, a file
// descriptor.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace roomchat {

using NativeSocket = int;
inline constexpr NativeSocket kNoSocket = -1;

}  // namespace roomchat
