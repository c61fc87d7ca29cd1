/*
 * Closes a descriptor when its owner is destroyed or assigned another, and repeats write(2) until
 * a text is out.
 */
#include "shared/platform/posix/descriptor.hpp"

#include <cerrno>

#include <unistd.h>

namespace roomchat {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void writeAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            // A signal came before any byte was taken, so the same range is tried again; another
            // error drops the rest.
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace roomchat
