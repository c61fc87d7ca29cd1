#include "server_log.hpp"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "io.hpp"

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    std::string line = stamp;
    for (auto piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

void RepeatLog::note(const std::string& what, const std::string& source, std::string_view detail,
                     std::chrono::steady_clock::time_point now) {
    auto key = std::make_pair(what, source);
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
        key.second = "others";
    }
    auto [entry, fresh] = entries_.try_emplace(key, Entry{now, 0});
    if (!fresh) {
        ++entry->second.repeats;
        return;
    }
    if (detail.empty()) {
        logLine({what, " ", key.second});
    } else {
        logLine({what, " ", key.second, ": ", detail});
    }
}

void RepeatLog::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.since < interval_) {
            ++it;
            continue;
        }
        if (it->second.repeats > 0) {
            logLine({it->first.first, " ", it->first.second, ": ",
                     std::to_string(it->second.repeats), " more in ",
                     std::to_string(interval_.count()), " s"});
        }
        it = entries_.erase(it);
    }
}

}  // namespace roomchat::server
