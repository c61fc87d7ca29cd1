// The server's log: one line per event on standard error, each written whole. Room IDs and
// messages never appear; usernames appear escaped; events that a flood repeats are counted.
#pragma once

#include <chrono>
#include <initializer_list>
#include <string_view>

#include "shared/escape.hpp"
#include "shared/repeat_log.hpp"

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces);

// The text in quotes, every byte outside printable ASCII written as \xNN (shared/escape.hpp, so
// the cluster layer escapes what Redis says the same way).
using roomchat::escapeForLog;

// The repeat log (shared/repeat_log.hpp) writing to the server's log.
class ServerRepeatLog : public roomchat::RepeatLog {
  public:
    explicit ServerRepeatLog(std::chrono::seconds interval)
        : roomchat::RepeatLog(interval, [](std::string_view line) { logLine({line}); }) {}
};

}  // namespace roomchat::server
