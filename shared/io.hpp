// Writing to descriptors, and building a message in one piece so that it leaves in one write.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace roomchat {

// Writes the whole text to the descriptor with one write(2) (more only if the kernel takes part
// of it). Bytes pass unchanged, NUL bytes included. A failure is not reported: there is nowhere
// left to report it.
void writeAll(int fd, std::string_view text);

// Joins pieces into one text so that a formatted message is printed in one write.
std::string join(std::initializer_list<std::string_view> pieces);

}  // namespace roomchat
