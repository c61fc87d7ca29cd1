// The POSIX side of the console layer: standard input is a file descriptor.
#pragma once

namespace roomchat {

using InputHandle = int;

}  // namespace roomchat
