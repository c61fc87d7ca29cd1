#include "server_log.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iterator>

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

bool RepeatLog::allow(const std::string& what, const std::string& source, std::size_t burst,
                      std::chrono::steady_clock::time_point now) {
    Key key(what, source);
    auto found = index_.find(key);
    if (found == index_.end()) {
        if (entries_.size() >= kMaxEntries) {
            writeCount(entries_.front(), now);
            index_.erase(entries_.front().key);
            entries_.pop_front();
        }
        entries_.push_back(Entry{key, now, 0, 0});
        found = index_.emplace(std::move(key), std::prev(entries_.end())).first;
    }
    Entry& entry = *found->second;
    if (entry.shown < burst) {
        ++entry.shown;
        return true;
    }
    ++entry.repeats;
    return false;
}

void RepeatLog::note(const std::string& what, const std::string& source, std::string_view detail,
                     std::chrono::steady_clock::time_point now) {
    if (!allow(what, source, 1, now)) {
        return;
    }
    if (detail.empty()) {
        logLine({what, " ", source});
    } else {
        logLine({what, " ", source, ": ", detail});
    }
}

void RepeatLog::writeCount(const Entry& entry, std::chrono::steady_clock::time_point now) const {
    if (entry.repeats == 0) {
        return;
    }
    // An entry evicted early counts over the seconds it lived, rounded up.
    auto seconds = interval_.count();
    if (now - entry.since < interval_) {
        seconds = std::chrono::ceil<std::chrono::seconds>(now - entry.since).count();
    }
    logLine({entry.key.first, " ", entry.key.second, ": ", std::to_string(entry.repeats),
             " more in ", std::to_string(std::max<long long>(seconds, 1)), " s"});
}

void RepeatLog::sweep(std::chrono::steady_clock::time_point now) {
    while (!entries_.empty() && now - entries_.front().since >= interval_) {
        writeCount(entries_.front(), now);
        index_.erase(entries_.front().key);
        entries_.pop_front();
    }
}

}  // namespace roomchat::server
