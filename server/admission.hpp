// Who may connect: counts of connections per source address and in set-up, the penalties of
// sources whose set-ups keep timing out, and the decision taken at accept. Pure bookkeeping over
// connection ids and a clock given by the caller, so the rules can be tested without sockets.
//
// A source is an IPv4 address, or the /64 prefix of an IPv6 address (one host usually holds a
// whole /64). The caps stop one source from taking every slot.
//
// The global set-up cap (START:RATE:FULL) is shared max-min over a tree of networks: at the top the
// IPv4 /24s and the IPv6 /32s; within a /32 its /48s; within a /24 or a /48 its sources. A /32 is
// the least a registry gives a provider and a /48 what a provider gives one customer; a /24 is the
// smallest block routed on the Internet, so the many addresses rented to one customer usually come
// out of one. So the addresses of a /24 and the /48s of a /32 share one network's share rather than
// act as 256 or 65,536 sources, and an office behind one address, a network of its own, holds as
// much as any whole flooded network. The newcomer's share is taken down its path: its network's is
// the most the network could hold if FULL were filled by water-filling, each other network keeping
// what it holds up to the common level; each group below gets the same within its parent's share,
// beside its siblings; the source's own is the last. From START on:
// - a newcomer whose groups and source all hold less than their shares times the set-up's fill,
//   (count - START) / (FULL - START), has fallen behind the others and takes a free slot
//   without a draw;
// - any other newcomer meets OpenSSH's MaxStartups line: refused at random, RATE percent at
//   START rising to all at FULL;
// - where the set-up may not grow (the draw went against it, or FULL is reached), the highest
//   group on the newcomer's path that holds less than its share takes the oldest slot of its
//   heaviest sibling, if that sibling holds more than the share; from the sibling its heaviest
//   group gives up, down to its heaviest source. Below a group that holds less than its share
//   every group on the path does too (its share is at least what its parent's share leaves
//   after its siblings), so slots change hands between networks first, and within a network
//   that is over its share only among its own groups. Nobody else is shed: a group that asks
//   for little never loses a slot to one that asks for more.
// With 25 networks holding 3 set-ups each and FULL 80, an office behind one address holds up to
// 5, its share, and nobody loses a slot to it; beside one /24 or one /32 that holds the rest its
// share is 40; a lone source meets the line as MaxStartups has it.
//
// Cost of a decision: three hash look-ups down the path and, past START only, one water-filling
// a level. Every group keeps its children heaviest first and a count of them by the slots they
// hold, and the water-filling steps over those counts, lightest first: children with d distinct
// counts hold at least 1 + 2 + ... + d slots, so d < sqrt(2 FULL), 45 at the default 1,024. A
// slot given or taken updates one ordered set and one count a level, logarithmic in the set-up
// count. No decision scans the sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <sys/socket.h>

#include "server/options.hpp"

namespace roomchat::server {

// The source of a peer address: its bytes for IPv4 (IPv4-mapped IPv6 included), the first 8
// bytes for IPv6.
std::string sourceKey(const sockaddr* address);
// A source as the log shows it: "192.0.2.1" or "2001:db8:1:2::/64".
std::string sourceText(std::string_view key);
// The groups above a source that share the set-up cap, widest first, as the lengths of the
// prefixes of its key that name them: an IPv4 /24 (3 bytes); an IPv6 /32 and /48 (4 and 6
// bytes). No two groups have keys of one length, so a prefix names its group alone.
std::span<const std::size_t> groupPrefixes(std::string_view source);

// How many of a group's children hold each number of set-up slots, lightest first.
using Holdings = std::map<std::size_t, std::size_t>;
// The fair share of `capacity` of a child that asks for as much as it can get while the others
// hold what they hold: the level at which max-min water-filling fills the capacity. The asker,
// when it holds `own` > 0, is among `holdings`. At least the capacity over the children, the
// asker counted, and at most the capacity; the steps are as many as the distinct counts.
double fairShare(const Holdings& holdings, std::size_t own, double capacity);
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
    struct Group;
    struct Source {
        std::size_t total = 0;
        std::set<std::uint64_t> setUp;  // ids in set-up, oldest first
    };
    // A group or a source with set-up slots, in the order of who gives one up first: the most
    // slots, and among equals the one holding the oldest.
    struct Load {
        std::size_t slots;
        std::uint64_t oldest;
        const std::string* key;  // in groups_ or sources_, stable while the entry lives
        Group* group;            // null for a source
        bool operator<(const Load& other) const {
            return slots != other.slots ? slots > other.slots : oldest < other.oldest;
        }
    };
    // A network or a group within one, with set-ups beneath it; the root holds the networks.
    struct Group {
        std::set<std::uint64_t> setUp;  // ids in set-up beneath it, oldest first (not the root's)
        std::set<Load> children;        // its groups or sources with set-ups, heaviest first
        Holdings holdings;              // of those children
    };
    struct Penalty {
        unsigned strikes = 0;
        Clock::time_point lastStrike{};
        Clock::duration length{};  // of the last penalty
        Clock::time_point until{};
    };

    bool refusedAtRandom(double chance) const;
    bool penalized(const std::string& source, Clock::time_point now) const;
    // A source's entry in sources_: the index keeps pointers to its key.
    using SourceEntry = std::pair<const std::string, Source>;
    void enterSetUp(SourceEntry& source, std::uint64_t id);
    void leaveSetUp(SourceEntry& source, std::uint64_t id);
    static void move(Group& parent, const std::string& key, std::set<std::uint64_t>& setUp,
                     Group* group, std::uint64_t id, bool enter);

    Caps caps_;
    std::size_t headerCap_;
    std::size_t connections_ = 0;
    std::size_t settingUp_ = 0;
    // One entry per source with a connection; erased with its last one, so it is bounded by
    // the connection count, as is the index over it.
    std::unordered_map<std::string, Source> sources_;
    // One entry per group with a set-up beneath it, at most two a set-up, and the root of them.
    std::unordered_map<std::string, Group> groups_;
    Group root_;
    std::set<std::uint64_t> headerWaits_;  // oldest first
    std::unordered_map<std::string, Penalty> penalties_;
};

}  // namespace roomchat::server
