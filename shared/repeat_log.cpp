#include "repeat_log.hpp"

namespace roomchat {

RepeatLog::RepeatLog(std::chrono::seconds interval, Write write, Format format)
    : interval_(interval), write_(std::move(write)), format_(std::move(format)) {
    if (!format_.first) {
        format_.first = [](const std::string& what, const std::string& source,
                           std::string_view detail) {
            std::string line = what + " " + source;
            if (!detail.empty()) {
                line.append(": ").append(detail);
            }
            return line;
        };
    }
    if (!format_.repeated) {
        format_.repeated = [](const std::string& what, const std::string& source, std::size_t count,
                              std::chrono::seconds span) {
            return what + " " + source + ": " + std::to_string(count) + " more in " +
                   std::to_string(span.count()) + " s";
        };
    }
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
    write_(format_.first(what, shown, detail));
}

void RepeatLog::sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (now - it->second.since < interval_) {
            ++it;
            continue;
        }
        if (it->second.repeats > 0) {
            write_(
                format_.repeated(it->first.first, it->first.second, it->second.repeats, interval_));
        }
        it = entries_.erase(it);
    }
}

}  // namespace roomchat
