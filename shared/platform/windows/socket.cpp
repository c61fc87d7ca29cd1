// Sockets on Windows: Winsock 2, started once for the process and never stopped (the process
// ends with it), WSAPoll, and WSAGetLastError.
#include "shared/platform/socket.hpp"

#include <algorithm>
#include <memory>

#include "shared/platform/system_error.hpp"
#include "shared/platform/windows/utf16.hpp"

namespace roomchat {

namespace {

Status startWinsock() {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        return fail(systemErrorText(started));
    }
    return success();
}

// Shutting a socket down from another thread does not end a WSAPoll on it on every Windows
// version, so a wait without a limit is made of waits of this length, and the caller, which
// tries again after each, finds the socket closed soon after.
constexpr int kLongestWaitMs = 250;

std::string addressText(NativeSocket socket, int(WSAAPI* query)(SOCKET, sockaddr*, int*)) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return systemErrorText(WSAGetLastError());
    }
    return socketAddressText(&address);
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (socket_ != kNoSocket) {
            closesocket(socket_);
        }
        socket_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (socket_ != kNoSocket) {
        closesocket(socket_);
    }
}

NativeSocket Socket::release() {
    NativeSocket socket = socket_;
    socket_ = kNoSocket;
    return socket;
}

Result<Socket> connectTcp(const HostPort& hp) {
    if (auto started = startWinsock(); !started) {
        return fail(started.error());
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ADDRINFOW* found = nullptr;
    // The wide version, so that a host name beyond ASCII reaches the resolver as it was typed.
    int rc = GetAddrInfoW(utf16FromUtf8(hp.host).c_str(), utf16FromUtf8(hp.port).c_str(), &hints,
                          &found);
    if (rc != 0) {
        return fail(systemErrorText(rc));
    }
    std::unique_ptr<ADDRINFOW, decltype(&FreeAddrInfoW)> list(found, FreeAddrInfoW);
    std::string lastError = "no address";
    for (ADDRINFOW* ai = found; ai != nullptr; ai = ai->ai_next) {
        Socket socket(WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0,
                                 WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
        if (!socket) {
            lastError = systemErrorText(WSAGetLastError());
            continue;
        }
        if (::connect(socket.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
            BOOL on = TRUE;
            setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                       sizeof on);
            return socket;
        }
        lastError = systemErrorText(WSAGetLastError());
    }
    return fail(lastError);
}

void makeNonBlocking(NativeSocket socket) {
    u_long on = 1;
    ioctlsocket(socket, FIONBIO, &on);
}

void waitForSocket(NativeSocket socket, SocketWait what, int timeoutMs) {
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = what == SocketWait::readable ? POLLRDNORM : POLLWRNORM;
    const int limit = timeoutMs < 0 ? kLongestWaitMs : std::min(timeoutMs, kLongestWaitMs);
    WSAPoll(&p, 1, limit);
}

void shutdownSocket(NativeSocket socket) {
    shutdown(socket, SD_BOTH);
}

std::string peerAddressText(NativeSocket socket) {
    return addressText(socket, getpeername);
}

std::string localAddressText(NativeSocket socket) {
    return addressText(socket, getsockname);
}

int lastSocketError() {
    return WSAGetLastError();
}

bool isTransientSocketError(int error) {
    return error == WSAEWOULDBLOCK || error == WSAEINTR || error == WSAEINPROGRESS;
}

}  // namespace roomchat
