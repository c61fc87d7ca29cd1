#include "server_log.hpp"

#include <cstdio>
#include <ctime>

#include <unistd.h>

#include "descriptor.hpp"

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

std::pair<std::string, std::string> RepeatLog::keyFor(const std::string& what,
                                                      const std::string& source) const {
    auto key = std::make_pair(what, source);
    if (entries_.size() >= kMaxEntries && entries_.find(key) == entries_.end()) {
        key.second = "others";
    }
    return key;
}

bool RepeatLog::allow(const std::string& what, const std::string& source, std::size_t burst,
                      std::chrono::steady_clock::time_point now) {
    auto& entry = entries_.try_emplace(keyFor(what, source), Entry{now, 0, 0}).first->second;
    if (entry.shown < burst) {
        ++entry.shown;
        return true;
    }
    ++entry.repeats;
    return false;
}

void RepeatLog::note(const std::string& what, const std::string& source, std::string_view detail,
                     std::chrono::steady_clock::time_point now) {
    std::string shown = keyFor(what, source).second;
    if (!allow(what, source, 1, now)) {
        return;
    }
    if (detail.empty()) {
        logLine({what, " ", shown});
    } else {
        logLine({what, " ", shown, ": ", detail});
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
