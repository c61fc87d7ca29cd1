// Who may connect: counts of connections per source address and in set-up, the penalties of
// sources whose set-ups keep timing out, and the decision taken at accept. Pure bookkeeping over
// connection ids and a clock given by the caller, so the rules can be tested without sockets.
//
// A source is an IPv4 address, or the /64 prefix of an IPv6 address (one host usually holds a
// whole /64). The caps stop one source from taking every slot.
//
// The global set-up cap (START:RATE:FULL) is shared out max-min by site: an IPv4 address, or an
// IPv6 /48 with all its /64s together, so that one /48 cannot act as 65,536 sources. A site's
// fair share is the most it could hold if FULL were filled by water-filling, each other site
// keeping what it holds up to the common level; computed past START only, in time linear in
// the sites in set-up (at most FULL). From START on:
// - a site that holds less than its share times the set-up's fill, (count - START) / (FULL -
//   START), has fallen behind the others and takes a free slot without a draw;
// - any other newcomer meets OpenSSH's MaxStartups line: refused at random, RATE percent at
//   START rising to all at FULL;
// - where the set-up may not grow (the draw went against it, or FULL is reached), a newcomer
//   whose site holds less than its share takes the oldest slot of the heaviest site, which
//   holds more than its own; from that site, its heaviest /64 gives up. Nobody else is shed:
//   a site that asks for little never loses a slot to one that asks for more.
// With 25 sites holding 3 set-ups each and FULL 80, an office behind one address holds up to 5,
// its share, and nobody loses a slot to it; a lone source meets the line as MaxStartups has it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include "server/options.hpp"

namespace roomchat::server {

// The source of a peer address: its bytes for IPv4 (IPv4-mapped IPv6 included), the first 8
// bytes for IPv6.
std::string sourceKey(const sockaddr* address);
// A source as the log shows it: "192.0.2.1" or "2001:db8:1:2::/64" (a site: "2001:db8:1::/48").
std::string sourceText(std::string_view key);
// The site of a source that the set-up cap is shared by: the IPv4 address, or the IPv6 /48.
std::string siteKey(std::string_view source);

// The fair share of `capacity` of a site that asks for as much as it can get while the other
// sites hold `others` slots each: the level at which max-min water-filling fills the capacity.
// At least capacity / (others + 1), and at most the capacity.
double fairShare(std::vector<std::size_t> others, std::size_t capacity);
// A peer's address without its port, as the log shows a peer: "192.0.2.1" or "2001:db8::1".
std::string hostText(const sockaddr* address);

enum class Verdict { admit, full, sourceFull, sourceSetupFull, setupFull, penalized };
const char* verdictText(Verdict verdict);

// In the spirit of OpenSSH's PerSourcePenalties, bounded so that one bad machine keeps a NAT
// address shared by an office, or a proxy's own address, out a minute at a time at most: a set-up
// that times out is a strike against its source, unless the source has a member chatting. From the
// `strikes`th strike on, a strike starts a penalty (the source is refused) of `first`, doubled
// by each next one up to `longest`; after a penalty the source is open at least as long as it
// was refused before a strike can start the next. A completed set-up clears the record, and so
// do `forgiveAfter` without a strike. At most `maxSources` records are kept: when full, the
// forgiven ones go, and a new source beyond them is not recorded.
struct PenaltyRules {
    unsigned strikes = 3;
    std::chrono::steady_clock::duration first = std::chrono::seconds(5);
    std::chrono::steady_clock::duration longest = std::chrono::seconds(60);
    std::chrono::steady_clock::duration forgiveAfter = std::chrono::minutes(10);
    std::size_t maxSources = 4096;
};

class Admission {
  public:
    using Clock = std::chrono::steady_clock;
    struct Caps {
        // Connections, set-up or chatting, and those still waiting for a PROXY header.
        std::size_t maxConnections = 1024;
        std::size_t perSource = 0;       // 0 = no cap
        std::size_t perSourceSetup = 0;  // 0 = no cap
        SetupCap setup{0, 0, 0};         // full = 0: no cap
        PenaltyRules penalties{};
    };
    // What admit() and awaitHeader() decide. With shed set, the newcomer took the slot of that
    // connection: the caller ends it and reports its end as for any other (closed() or
    // headerDone()); its slot is already free.
    struct Decision {
        Verdict verdict = Verdict::admit;
        std::uint64_t shed = 0;
        std::string shedSource;  // set-up slots only
    };

    // A quarter of the connections may wait for a PROXY header at once. A balancer sends its
    // header at once, so the cap only matters against peers at a trusted address that hold
    // connections silent; the newest of them takes the oldest one's place.
    explicit Admission(Caps caps)
        : caps_(caps), headerCap_(caps.maxConnections / 4 > 0 ? caps.maxConnections / 4 : 1) {}

    // `id` names the connection from here on; ids grow with the age of connections. `chance` is
    // a number in [0, 1) drawn at random for the early refusal. An admitted connection counts
    // as in set-up until setUpDone().
    Decision admit(const std::string& source, std::uint64_t id, double chance,
                   Clock::time_point now);
    void setUpDone(const std::string& source, std::uint64_t id);
    void closed(const std::string& source, std::uint64_t id);
    // A set-up from this source timed out: the penalty it starts, or zero.
    Clock::duration setUpTimedOut(const std::string& source, Clock::time_point now);

    // A connection from a trusted proxy, before its header: it counts against maxConnections.
    Decision awaitHeader(std::uint64_t id);
    // The header came (call admit() next), or the wait ended without one.
    void headerDone(std::uint64_t id);

    std::size_t connections() const { return connections_; }
    std::size_t settingUp() const { return settingUp_; }
    std::size_t awaitingHeader() const { return headerWaits_.size(); }

  private:
    struct Source {
        std::size_t total = 0;
        std::set<std::uint64_t> setUp;  // ids in set-up, oldest first
    };
    // A source or a site with set-up slots, in the order of who gives one up first: the most
    // slots, and among equals the one holding the oldest.
    struct Load {
        std::size_t slots;
        std::uint64_t oldest;
        const std::string* key;  // in sources_ or sites_, stable while the entry lives
        bool operator<(const Load& other) const {
            return slots != other.slots ? slots > other.slots : oldest < other.oldest;
        }
    };
    struct Site {
        std::set<std::uint64_t> setUp;  // ids in set-up from all its sources, oldest first
        std::set<Load> sources;         // its sources with set-ups, heaviest first
    };
    struct Penalty {
        unsigned strikes = 0;
        Clock::time_point lastStrike{};
        Clock::duration length{};  // of the last penalty
        Clock::time_point until{};
    };

    bool refusedAtRandom(double chance) const;
    bool penalized(const std::string& source, Clock::time_point now) const;
    double shareOf(const std::string& site) const;
    void enterSetUp(const std::string& key, Source& source, std::uint64_t id);
    void leaveSetUp(const std::string& key, Source& source, std::uint64_t id);
    void unindex(Site& site, const Source& source);
    void index(const std::string& siteName, Site& site, const std::string& key,
               const Source& source);

    Caps caps_;
    std::size_t headerCap_;
    std::size_t connections_ = 0;
    std::size_t settingUp_ = 0;
    // One entry per source with a connection; erased with its last one, so it is bounded by
    // the connection count, as is the index over it.
    std::unordered_map<std::string, Source> sources_;
    // One entry per site with a set-up, and an index of them, heaviest first: bounded by the
    // set-up count.
    std::unordered_map<std::string, Site> sites_;
    std::set<Load> loads_;
    std::set<std::uint64_t> headerWaits_;  // oldest first
    std::unordered_map<std::string, Penalty> penalties_;
};

}  // namespace roomchat::server
