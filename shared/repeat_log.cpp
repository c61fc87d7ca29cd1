/*
 * Keeps one entry per kind and source, in a list ordered by first event and a map of iterators
 * into that list; the two must change together. allow() opens an entry and then either passes an
 * event or counts it, and note() is allow() with a burst of one plus the writing. It does not look
 * at an entry's age: a new interval begins only once sweep() has dropped the old entry. Time comes
 * solely from the caller's now, which must not run backwards or the list loses its order.
 */
#include "shared/repeat_log.hpp"

#include <algorithm>
#include <iterator>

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

bool RepeatLog::allow(const std::string& what, const std::string& source, std::size_t burst,
                      std::chrono::steady_clock::time_point now) {
    Key key(what, source);
    auto found = index_.find(key);
    if (found == index_.end()) {
        if (entries_.size() >= kMaxEntries) {
            // The count is written and the index entry erased while the front still exists, since
            // both read its key.
            writeCount(entries_.front(), now);
            index_.erase(entries_.front().key);
            entries_.pop_front();
        }
        entries_.push_back(Entry{key, now, 0, 0});
        // The list took a copy of the key, so the original can be moved here. List iterators
        // survive changes to other entries.
        found = index_.emplace(std::move(key), std::prev(entries_.end())).first;
    }
    Entry& entry = *found->second;
    // With a burst of 3, five events return true three times and leave repeats at 2.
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
    write_(format_.first(what, source, detail));
}

void RepeatLog::writeCount(const Entry& entry, std::chrono::steady_clock::time_point now) const {
    if (entry.repeats == 0) {
        return;
    }
    // An entry evicted early counts over the seconds it lived, rounded up.
    auto span = interval_;
    if (now - entry.since < interval_) {
        // An entry evicted 2.3 s into a 60 s interval reports 3 s; one evicted at once reports 1
        // s, not 0.
        span = std::max(std::chrono::ceil<std::chrono::seconds>(now - entry.since),
                        std::chrono::seconds(1));
    }
    write_(format_.repeated(entry.key.first, entry.key.second, entry.repeats, span));
}

void RepeatLog::sweep(std::chrono::steady_clock::time_point now) {
    // Stops at the first entry still within its interval, as those behind it are younger.
    while (!entries_.empty() && now - entries_.front().since >= interval_) {
        writeCount(entries_.front(), now);
        index_.erase(entries_.front().key);
        entries_.pop_front();
    }
}

}  // namespace roomchat
