// TCP sockets: the part of the system's network interface that differs between POSIX and
// Windows (Winsock 2). CMake compiles one side, platform/posix/ or platform/windows/; the same
// side's native_socket.hpp is included here.
#pragma once

#include <string>

#include "shared/address.hpp"
#ifdef _WIN32
#include "shared/platform/windows/native_socket.hpp"
#else
#include "shared/platform/posix/native_socket.hpp"
#endif
#include "shared/result.hpp"

namespace roomchat {

// A socket that closes itself.
class Socket {
  public:
    Socket() = default;
    explicit Socket(NativeSocket socket) : socket_(socket) {}
    Socket(Socket&& other) noexcept : socket_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    NativeSocket get() const { return socket_; }
    NativeSocket release();
    explicit operator bool() const { return socket_ != kNoSocket; }

  private:
    NativeSocket socket_ = kNoSocket;
};

// Resolves the host and connects to each of its addresses in turn until one takes. The socket
// returned sends every segment at once (TCP_NODELAY). On failure the text is the reason the
// last address gave.
Result<Socket> connectTcp(const HostPort& hostPort);

// Sends and receives on the socket return at once instead of waiting.
void makeNonBlocking(NativeSocket socket);

enum class SocketWait { readable, writable };

// Waits until the socket is ready, or timeoutMs has passed (-1: no limit). It may also return
// early, so the caller tries its call again and waits again; it returns soon after the socket
// is shut down in another thread.
void waitForSocket(NativeSocket socket, SocketWait what, int timeoutMs = -1);

// Shuts both directions down, which ends a wait on the socket in another thread.
void shutdownSocket(NativeSocket socket);

// The numeric addresses of the two ends in the form of socketAddressText(), or the reason
// they cannot be known.
std::string peerAddressText(NativeSocket socket);
std::string localAddressText(NativeSocket socket);

// The error of this thread's last failed socket call (errno; WSAGetLastError() on Windows), and
// whether it only means that the call would have had to wait.
int lastSocketError();
bool isTransientSocketError(int error);

}  // namespace roomchat
