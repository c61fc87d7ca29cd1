/*
 * Copies strerror's text at once, since a later call may overwrite it.
 */
#include "shared/platform/system_error.hpp"

#include <cstring>

namespace roomchat {

std::string systemErrorText(int code) {
    return std::strerror(code);
}

}  // namespace roomchat
