// The server's log: one line per event on standard error, each written whole. Room IDs and
// messages never appear; usernames appear escaped; events that a flood repeats are counted.
#pragma once

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "escape.hpp"

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces);

// The text in quotes, every byte outside printable ASCII written as \xNN (shared/escape.hpp, so
// the cluster layer escapes what Redis says the same way).
using roomchat::escapeForLog;

// Repeated events of one kind from one source are logged once per interval: the first at once,
// the rest as one line with their count when the interval ends. A source is what the caller
// counts by: the admission's source for a peer (an IPv4 address or an IPv6 /64, sourceText()),
// a balancer's address, a member's tag.
class RepeatLog {
  public:
    explicit RepeatLog(std::chrono::seconds interval) : interval_(interval) {}

    // Logs "<what> <source>[: <detail>]" unless it is a repeat within the interval.
    void note(const std::string& what, const std::string& source, std::string_view detail,
              std::chrono::steady_clock::time_point now);
    // For events logged in a line of their own: true for the first `burst` of a kind from a
    // source within the interval, which the caller then logs; the rest are counted.
    bool allow(const std::string& what, const std::string& source, std::size_t burst,
               std::chrono::steady_clock::time_point now);
    // Writes the counts of intervals that have ended; call it at least once per interval.
    void sweep(std::chrono::steady_clock::time_point now);

    // Bounded: with this many kinds and sources counted, a new one takes the place of the
    // oldest, whose count is written at once. The newest offenders are always named.
    static constexpr std::size_t kMaxEntries = 4096;

  private:
    using Key = std::pair<std::string, std::string>;
    struct Entry {
        Key key;
        std::chrono::steady_clock::time_point since;
        std::size_t shown = 0;
        std::size_t repeats = 0;
    };
    // The count of an entry that goes, when it has one.
    void writeCount(const Entry& entry, std::chrono::steady_clock::time_point now) const;

    std::chrono::seconds interval_;
    // Oldest first: an entry is made at its first event, so its interval ends before those of
    // the entries behind it.
    std::list<Entry> entries_;
    std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace roomchat::server
