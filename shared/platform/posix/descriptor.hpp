// File descriptors, which only the POSIX side has: an owner that closes one, and a write of a
// whole text to one.
#pragma once

#include <string_view>

namespace roomchat {

// A file descriptor that closes itself.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Writes the whole text to the descriptor with one write(2) (more only if the kernel takes part
// of it). Bytes pass unchanged, NUL bytes included. A failure is not reported: there is nowhere
// left to report it.
void writeAll(int fd, std::string_view text);

}  // namespace roomchat
