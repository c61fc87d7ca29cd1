// Counting repeated log lines, so that a flood costs a line per interval rather than one per
// event. The server's log and the cluster layer's count of dropped publications both use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace roomchat {

// Repeated events of one kind from one source are logged once per interval: the first at once,
// the rest as one line with their count when the interval ends. A source is what the caller
// counts by: the admission's source for a peer (an IPv4 address or an IPv6 /64), a balancer's
// address, a member's tag.
class RepeatLog {
  public:
    // Writes one line, without its end.
    using Write = std::function<void(std::string_view line)>;
    // The lines' texts. The defaults: "<what> <source>[: <detail>]" for the first, and
    // "<what> <source>: <count> more in <interval> s" for the repeats.
    struct Format {
        std::function<std::string(const std::string& what, const std::string& source,
                                  std::string_view detail)>
            first;
        std::function<std::string(const std::string& what, const std::string& source,
                                  std::size_t count, std::chrono::seconds interval)>
            repeated;
    };

    RepeatLog(std::chrono::seconds interval, Write write, Format format = {});

    // Logs "<what> <source>[: <detail>]" unless it is a repeat within the interval.
    void note(const std::string& what, const std::string& source, std::string_view detail,
              std::chrono::steady_clock::time_point now);
    // For events logged in a line of their own: true for the first `burst` of a kind from a
    // source within the interval, which the caller then logs; the rest are counted.
    bool allow(const std::string& what, const std::string& source, std::size_t burst,
               std::chrono::steady_clock::time_point now);
    // Writes the counts of intervals that have ended; call it at least once per interval.
    void sweep(std::chrono::steady_clock::time_point now);
    // Nothing is being counted: no sweep is due.
    bool empty() const { return entries_.empty(); }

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
    Write write_;
    Format format_;
    // Oldest first: an entry is made at its first event, so its interval ends before those of
    // the entries behind it.
    std::list<Entry> entries_;
    std::map<Key, std::list<Entry>::iterator> index_;
};

}  // namespace roomchat
