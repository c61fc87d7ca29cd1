/*
 * Gives tests plain TCP helpers on the IPv4 loopback: a port that refuses connections, a client
 * connection, a read to the end, and a wait for a socket to vanish. The wait reads the kernel's
 * socket tables, so it can watch a socket that belongs to another process.
 */
#include "tests/support/loopback.hpp"

#include <fstream>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {
namespace {

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

// The port of an "ADDRESS:PORT" field of /proc/net/tcp or tcp6, the port in hex.
int portOfField(const std::string& field) {
    auto colon = field.rfind(':');
    // "0100007F:1F90" gives 8080. A field without a colon gives -1, which no real port equals.
    return colon == std::string::npos ? -1 : std::stoi(field.substr(colon + 1), nullptr, 16);
}

// Whether /proc/net/tcp or tcp6 lists a socket from localPort to remotePort.
bool listed(int localPort, int remotePort) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote;
            // Addresses and the state column are not compared, so a socket that is still closing
            // counts as listed. Both ends of a loopback connection have rows of their own, and the
            // order of the ports picks the end.
            if (fields >> slot >> local >> remote && portOfField(local) == localPort &&
                portOfField(remote) == remotePort) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

ClosedPort::ClosedPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    int on = 1;
    // Port 0 lets the kernel pick a free port, which getsockname then reads back. The socket is
    // bound but never listens here, so connections to the port are refused while socket_ keeps it
    // taken.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (socket_ && ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
        ::bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port_ = ntohs(address.sin_port);
    }
}

int connectLoopback(int port, const char* source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (source != nullptr) {
        // Binding before connect fixes the source address; port 0 leaves the source port to the
        // kernel. The caller owns the returned descriptor.
        sockaddr_in from = loopback(0);
        if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in address = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string readAll(int fd) {
    std::string got;
    char buffer[4096];
    ssize_t n = 0;
    // Both the peer's end of stream and an error stop the loop, and what came before is returned.
    // The descriptor stays open.
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

bool waitUntilClosed(int localPort, int remotePort, std::chrono::milliseconds timeout) {
    // The kernel gives no event for another socket's state: look every millisecond, within the
    // bound.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The table is read before the clock, so even a zero timeout gets one look.
    while (listed(localPort, remotePort)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testing_support
