// The OpenSSL BIO between a TLS connection and its non-blocking socket, one for each system.
//
// POSIX (posix/socket_bio.cpp): sends with MSG_NOSIGNAL, since OpenSSL's own socket BIO writes
// with write(2), which raises SIGPIPE on a connection the peer has reset; a write that more
// writes follow goes with MSG_MORE, so the kernel joins them into full segments.
// Windows (windows/socket_bio.cpp): Winsock has no MSG_MORE, so the BIO itself holds the bytes
// of such writes back and sends them together with the next write's, in one WSASend of several
// buffers.
#pragma once

#include <string>

#include <openssl/bio.h>

#include "shared/platform/socket.hpp"
#include "shared/result.hpp"

namespace roomchat {

struct SocketBioState {
    NativeSocket socket = kNoSocket;
    bool moreFollows = false;  // set for the length of a write that another follows at once
    bool eof = false;          // the peer ended the stream
    int lastError = 0;         // the system's error code of the last failed call
    std::string held;          // bytes held back for the next write (Windows only)
};

// A BIO over the state's socket; the state must outlive it.
BIO* newSocketBio(SocketBioState& state);

// Sends the bytes held back for a write that was to follow, when it did not come: true once
// nothing is held, false when the socket cannot take them now (wait until writable and call
// again). Nothing to do on POSIX, where the kernel holds them.
Result<bool> sendHeldBytes(SocketBioState& state);

}  // namespace roomchat
