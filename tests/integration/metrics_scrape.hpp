// Scrapes of a server's /metrics for the tests: plain HTTP on loopback, every read bounded.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/integration/server_peers.hpp"
#include "tests/support/loopback.hpp"

namespace testing_support {

// A connection to the metrics port whose reads give up after 30 s, so a server that never
// answers fails the test rather than hangs it.
inline int connectBounded(int port) {
    int fd = connectLoopback(port);
    timeval bound{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    return fd;
}

// Sends the request whole and reads the response until the server closes.
inline std::string exchange(int port, const std::string& request) {
    int fd = connectBounded(port);
    if (fd < 0) {
        return "no connection";
    }
    std::size_t sent = 0;
    while (sent < request.size()) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;  // the server may close on an oversized request before it is all sent
        }
        sent += static_cast<std::size_t>(n);
    }
    std::string response = readAll(fd);
    ::close(fd);
    return response;
}

inline std::string scrape(int port) {
    std::string response = exchange(port, "GET /metrics HTTP/1.1\r\nHost: test\r\n\r\n");
    auto body = response.find("\r\n\r\n");
    EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
    return body == std::string::npos ? "" : response.substr(body + 4);
}

// The port the server logged for its metrics.
inline int metricsPort(ServerProcess& server) {
    const std::string marker = "metrics on http://127.0.0.1:";
    if (!server.logs(marker)) {
        return 0;
    }
    std::string log = server.log();
    return std::stoi(log.substr(log.find(marker) + marker.size()));
}

// The value of one series ("name" or "name{labels}"), as written; "missing" when absent.
inline std::string valueOf(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(series + " ")) {
            return line.substr(series.size() + 1);
        }
    }
    return "missing";
}

}  // namespace testing_support
