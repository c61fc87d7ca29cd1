// What a Waker is on POSIX: a pipe whose read end becomes readable once woken, so that a poll(2)
// for input can wait on it too. Used by console_io.cpp and editor.cpp.
#pragma once

#include "client/platform/console_io.hpp"
#include "shared/platform/posix/descriptor.hpp"

namespace roomchat {

struct Waker::Native {
    UniqueFd read;
    UniqueFd write;
};

}  // namespace roomchat
