// Building a message in one piece so that it leaves in one write. (Writing it is the
// platform's: writeAll in platform/posix/descriptor.hpp, the client's console layer.)
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace roomchat {

// Joins pieces into one text so that a formatted message is printed in one write.
std::string join(std::initializer_list<std::string_view> pieces);

}  // namespace roomchat
