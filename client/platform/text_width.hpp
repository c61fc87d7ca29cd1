// How many columns a character takes on a terminal. The line editors below the seam lay out the
// edited line by it, and the display of received messages above it wraps rows by it, so both
// agree on where a character ends.
#pragma once

#include <cstddef>

namespace roomchat {

// 0 for combining and other zero-width marks, 2 for East Asian wide and full-width characters
// and emoji, 1 otherwise.
std::size_t displayWidth(char32_t codePoint);

}  // namespace roomchat
