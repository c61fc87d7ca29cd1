/*
 * Receives datagrams on a Unix socket bound to a path in a fresh temporary folder. The constructor
 * returns at the first failure with socket_ left empty, which ok() reports and next() answers with
 * an empty string. dir_ is set before the socket is tried, so the destructor removes the folder
 * even when binding failed.
 */
#include "tests/support/notify_socket.hpp"

#include <cstring>
#include <filesystem>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

NotifySocket::NotifySocket() {
    std::string pattern = std::filesystem::temp_directory_path() / "roomchat-notify-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    dir_ = pattern;
    path_ = dir_ + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the terminating null that the copy below includes, so a path of
    // exactly its size is refused too.
    if (path_.size() >= sizeof address.sun_path) {
        return;
    }
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    roomchat::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        socket_ = std::move(fd);
    }
}

NotifySocket::~NotifySocket() {
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

std::string NotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd readable{socket_.get(), POLLIN, 0};
    if (!socket_ || ::poll(&readable, 1, static_cast<int>(timeout.count())) != 1) {
        return "";
    }
    char buffer[4096];
    ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : "";
}

}  // namespace testing_support
