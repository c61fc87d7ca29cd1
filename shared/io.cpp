#include "io.hpp"

#include <cerrno>

#include <unistd.h>

namespace roomchat {

void writeAll(int fd, std::string_view text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string join(std::initializer_list<std::string_view> pieces) {
    std::size_t size = 0;
    for (auto piece : pieces) {
        size += piece.size();
    }
    std::string text;
    text.reserve(size);
    for (auto piece : pieces) {
        text.append(piece);
    }
    return text;
}

}  // namespace roomchat
