/*
 * Puts a UTC time stamp in front of the joined pieces and hands the finished line to one writeAll
 * call.
 */
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "server/server_log.hpp"
#include "shared/platform/posix/descriptor.hpp"

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    // The stamp takes 21 characters with its trailing space, plus the terminator.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    std::string line = stamp;
    for (auto piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

}  // namespace roomchat::server
