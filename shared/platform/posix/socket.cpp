// Sockets on POSIX: BSD sockets, poll(2) and errno.
#include "shared/platform/socket.hpp"

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "shared/platform/system_error.hpp"

namespace roomchat {

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-move would close the socket and then take back its dead handle.
    if (this != &other) {
        if (socket_ != kNoSocket) {
            ::close(socket_);
        }
        socket_ = other.release();
    }
    return *this;
}

Socket::~Socket() {
    if (socket_ != kNoSocket) {
        ::close(socket_);
    }
}

// Resetting the member is what keeps the destructor from closing a handle that the caller now
// owns.
NativeSocket Socket::release() {
    NativeSocket socket = socket_;
    socket_ = kNoSocket;
    return socket;
}

Result<Socket> connectTcp(const HostPort& hp) {
    addrinfo hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 addresses alike; SOCK_STREAM keeps an address from being
    // listed once per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
    if (rc != 0) {
        return fail(gai_strerror(rc));
    }
    // Frees the list on each return below; the ai pointers of the loop are valid only while it
    // lives.
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // Each address gets a fresh socket, and leaving the iteration closes one that failed.
        // SOCK_CLOEXEC keeps it out of programs started by exec.
        Socket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!socket) {
            lastError = systemErrorText(errno);
            continue;
        }
        if (::connect(socket.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            int on = 1;
            setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return socket;
        }
        if (errno == EINTR) {
            // The connect goes on in the background; wait for its outcome.
            pollfd p{socket.get(), POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            // Writability only says that the connect has finished; SO_ERROR says how, with 0 for
            // connected.
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                return socket;
            }
            // Puts the outcome where the line after this block reads it, as for a connect that
            // failed directly.
            errno = error;
        }
        lastError = systemErrorText(errno);
    }
    return fail(lastError);
}

void makeNonBlocking(NativeSocket socket) {
    // The present flags are read first because F_SETFL replaces the whole set.
    int flags = fcntl(socket, F_GETFL);
    fcntl(socket, F_SETFL, flags | O_NONBLOCK);
}

void waitForSocket(NativeSocket socket, SocketWait what, int timeoutMs) {
    // POLLERR and POLLHUP are reported without being asked for, so a broken or shut down socket
    // ends the wait too.
    pollfd p{socket, static_cast<short>(what == SocketWait::readable ? POLLIN : POLLOUT), 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

void shutdownSocket(NativeSocket socket) {
    ::shutdown(socket, SHUT_RDWR);
}

namespace {

// getpeername and getsockname share this signature; sockaddr_storage has room for an address of
// either family.
std::string addressText(NativeSocket socket, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return systemErrorText(errno);
    }
    return socketAddressText(&address);
}

}  // namespace

std::string peerAddressText(NativeSocket socket) {
    return addressText(socket, ::getpeername);
}

std::string localAddressText(NativeSocket socket) {
    return addressText(socket, ::getsockname);
}

// Later calls may overwrite errno, so ask right after the call that failed.
int lastSocketError() {
    return errno;
}

bool isTransientSocketError(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace roomchat
