// The server's log: one line per event on standard error, each written whole.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces);

// A short digest of a room ID for the log: the ID itself is the only key to the room and must not
// appear there.
std::string roomDigest(std::string_view roomId);

}  // namespace roomchat::server
