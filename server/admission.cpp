/*
 * Decides which connections may enter, and which one in set-up gives up its slot when set-up is
 * crowded. Set-ups are counted in a tree of address groups with the sources as leaves, where each
 * parent files its children by the slots they hold. admit computes shares from that tree, while
 * enterSetUp and leaveSetUp keep it in step with settingUp_. An admitted connection passes through
 * setUpDone if its set-up succeeds, and ends with closed. Timeouts go to setUpTimedOut, which
 * records the penalties that admit checks first.
 */
#include "server/admission.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shared/address.hpp"

namespace roomchat::server {
namespace {

// A source has at most two groups above it, and its path from the root one step more.
constexpr std::size_t kV4Groups[] = {3};
// Lengths in bytes of the key: an 8-byte IPv6 source lies in its /48, and that in its /32. The
// wider group stands first because the tree is walked from the root down.
constexpr std::size_t kV6Groups[] = {4, 6};
constexpr std::size_t kMaxPath = 3;

Admission::Decision refusal(Verdict verdict) {
    Admission::Decision decision;
    decision.verdict = verdict;
    return decision;
}

}  // namespace

std::string sourceKey(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return std::string(reinterpret_cast<const char*>(&v4->sin_addr), 4);
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* bytes = reinterpret_cast<const char*>(&v6->sin6_addr);
        // An IPv4 client that arrives on an IPv6 socket gets the same 4-byte key as over plain
        // IPv4, so both ways count as one source.
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return std::string(bytes + 12, 4);
        }
        // The upper 64 bits only, so a different lower half does not make a new source.
        return std::string(bytes, 8);
    }
    return {};
}

std::string sourceText(std::string_view key) {
    char text[INET6_ADDRSTRLEN] = {};
    if (key.size() == 4) {
        in_addr v4{};
        std::memcpy(&v4, key.data(), 4);
        inet_ntop(AF_INET, &v4, text, sizeof text);
        return text;
    }
    if (key.size() == 8) {
        in6_addr v6{};
        std::memcpy(&v6, key.data(), key.size());
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "?";
}

std::span<const std::size_t> groupPrefixes(std::string_view source) {
    if (source.size() == 4) {
        return kV4Groups;
    }
    if (source.size() == 8) {
        return kV6Groups;
    }
    return {};
}

// The slots the asker may hold when its siblings split capacity fairly. With capacity 100,
// siblings holding 10 and 90 and an asker holding 0, sharing starts at 3: 10 is below 33.3 and
// drops out, leaving 90 for two, and 90 is above 45, so the result is 45. The asker itself is
// never dropped, so the divisor stays at least 1.
double fairShare(const Holdings& holdings, std::size_t own, double capacity) {
    double sharing = own > 0 ? 0 : 1;  // the asker is counted among the holdings
    for (const auto& [held, count] : holdings) {
        sharing += static_cast<double>(count);
    }
    // Water-filling: a child that holds no more than the level keeps what it holds, and the rest
    // is shared by those above it and the asker; the level only rises as lighter children drop
    // out, so the first count above it ends the filling. Equal counts drop out together: one at
    // or below the level leaves the level where it was or higher.
    double remaining = capacity;
    for (const auto& [held, count] : holdings) {
        const std::size_t others = held == own ? count - 1 : count;
        if (static_cast<double>(held) > remaining / sharing) {
            break;
        }
        remaining -= static_cast<double>(held * others);
        sharing -= static_cast<double>(others);
    }
    return remaining / sharing;
}

std::string hostText(const sockaddr* address) {
    std::string text = socketAddressText(address);
    // The last colon is the one before the port, since an IPv6 host has colons of its own.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) {
        return text;
    }
    text.resize(colon);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    return text;
}

const char* verdictText(Verdict verdict) {
    switch (verdict) {
        case Verdict::admit:
            return "admitted";
        case Verdict::full:
            return "too many connections";
        case Verdict::sourceFull:
            return "too many connections from this source";
        case Verdict::sourceSetupFull:
            return "too many connections in set-up from this source";
        case Verdict::setupFull:
            return "too many connections in set-up";
        case Verdict::penalized:
            return "its set-ups keep timing out";
    }
    return "?";
}

bool Admission::refusedAtRandom(double chance) const {
    const SetupCap& cap = caps_.setup;
    if (cap.full == 0 || settingUp_ < cap.start) {
        return false;
    }
    // This also guards the division below: when start equals full, the function has returned
    // before span could be zero.
    if (settingUp_ >= cap.full) {
        return true;
    }
    // From `rate` percent at `start` up to all at `full`, in a straight line.
    double span = static_cast<double>(cap.full - cap.start);
    double over = static_cast<double>(settingUp_ - cap.start);
    double rate = static_cast<double>(cap.rate);
    return chance < (rate + (100.0 - rate) * over / span) / 100.0;
}

// An expired record is left in place, because its strikes and length still shape the next penalty.
bool Admission::penalized(const std::string& source, Clock::time_point now) const {
    auto found = penalties_.find(source);
    return found != penalties_.end() && now < found->second.until;
}

Admission::Decision Admission::admit(const std::string& source, std::uint64_t id, double chance,
                                     Clock::time_point now) {
    // Connections waiting for a header take room too, so headerDone has to come before admit for
    // the same connection, or it counts against itself.
    if (connections_ + headerWaits_.size() >= caps_.maxConnections) {
        return refusal(Verdict::full);
    }
    if (penalized(source, now)) {
        return refusal(Verdict::penalized);
    }
    auto found = sources_.find(source);
    if (found != sources_.end()) {
        if (caps_.perSource != 0 && found->second.total >= caps_.perSource) {
            return refusal(Verdict::sourceFull);
        }
        if (caps_.perSourceSetup != 0 && found->second.setUp.size() >= caps_.perSourceSetup) {
            return refusal(Verdict::sourceSetupFull);
        }
    }
    Decision decision;
    const SetupCap& cap = caps_.setup;
    if (cap.full != 0 && settingUp_ >= cap.start) {
        // The newcomer's path from the root: at each level its group (last, its source), what
        // that holds and its share beside its siblings, the children of the group above.
        struct Step {
            const Group* parent;  // null where the group above has no set-up
            std::string key;
            std::size_t held = 0;
            double share = 0;
        };
        // Each level splits the share its parent got, starting with cap.full at the root. Where
        // the newcomer's group has no set-up yet, the steps below have a null parent, hold 0 and
        // inherit the share unchanged.
        const auto prefixes = groupPrefixes(source);
        std::array<Step, kMaxPath> path{};
        const std::size_t depth = prefixes.size() + 1;
        const Group* parent = &root_;
        double share = static_cast<double>(cap.full);
        for (std::size_t level = 0; level < depth; ++level) {
            Step& step = path[level];
            step.parent = parent;
            step.key = level < prefixes.size() ? source.substr(0, prefixes[level]) : source;
            const Group* group = nullptr;
            if (parent != nullptr) {
                if (level < prefixes.size()) {
                    auto known = groups_.find(step.key);
                    if (known != groups_.end()) {
                        group = &known->second;
                        step.held = group->setUp.size();
                    }
                } else if (found != sources_.end()) {
                    step.held = found->second.setUp.size();
                }
                share = fairShare(parent->holdings, step.held, share);
            }
            step.share = share;
            parent = group;
        }
        bool freeSlot = false;
        if (settingUp_ < cap.full) {
            // With start 20, full 100 and 60 in set-up, fill is 0.5, so a step with a share of 45
            // is behind while it holds fewer than 22.5. A newcomer behind at every level skips the
            // random draw. At start itself fill is 0, nobody is behind and the draw decides.
            const double fill = static_cast<double>(settingUp_ - cap.start) /
                                static_cast<double>(cap.full - cap.start);
            const bool behind = std::all_of(path.begin(), path.begin() + depth, [&](const Step& s) {
                return static_cast<double>(s.held) < fill * s.share;
            });
            freeSlot = behind || !refusedAtRandom(chance);
        }
        if (!freeSlot) {
            // The set-up may not grow: a slot only changes hands from a group above its share
            // to a sibling below it, at the highest level where the newcomer's group is below.
            const Load* from = nullptr;
            for (std::size_t level = 0; level < depth && from == nullptr; ++level) {
                const Step& step = path[level];
                if (step.parent == nullptr) {
                    break;
                }
                if (static_cast<double>(step.held) >= step.share) {
                    continue;
                }
                auto heaviest = step.parent->children.begin();
                // The newcomer's own group is no sibling to take from, so the next in order is
                // looked at.
                if (heaviest != step.parent->children.end() && *heaviest->key == step.key) {
                    ++heaviest;
                }
                // If groups hold 10 and 90 of 100 slots and the newcomer's group is new, its share
                // is 45; 90 is above that, so the slot comes from there.
                if (heaviest != step.parent->children.end() &&
                    static_cast<double>(heaviest->slots) > step.share) {
                    from = &*heaviest;
                }
            }
            if (from == nullptr) {
                return refusal(Verdict::setupFull);
            }
            // Goes down through the heaviest child each time until a source, whose Load has a null
            // group. A listed group holds at least one set-up, so it has a child to go to.
            while (from->group != nullptr) {
                from = &*from->group->children.begin();
            }
            // Both values are copied out before leaveSetUp erases the Load that from points to.
            // The shed connection gives up its set-up slot here, but counts in connections_ and in
            // its source's total until closed is called for it.
            decision.shed = from->oldest;
            decision.shedSource = *from->key;
            leaveSetUp(*sources_.find(decision.shedSource), decision.shed);
        }
    }
    // Nothing is entered before this point, so a refused newcomer leaves no trace in the counts.
    auto entry = sources_.try_emplace(source).first;
    ++entry->second.total;
    enterSetUp(*entry, id);
    ++connections_;
    return decision;
}

// Changes one node's setUp and files the node anew under its parent. The old Load must go first:
// it is looked up by size and smallest id, and both may differ once setUp has changed. The Load
// keeps the address of key, so callers pass the string stored in the map, not a temporary.
void Admission::move(Group& parent, const std::string& key, std::set<std::uint64_t>& setUp,
                     Group* group, std::uint64_t id, bool enter) {
    if (!setUp.empty()) {
        parent.children.erase(Load{setUp.size(), *setUp.begin(), nullptr, nullptr});
        auto count = parent.holdings.find(setUp.size());
        if (--count->second == 0) {
            parent.holdings.erase(count);
        }
    }
    if (enter) {
        setUp.insert(id);
    } else {
        setUp.erase(id);
    }
    if (!setUp.empty()) {
        parent.children.insert(Load{setUp.size(), *setUp.begin(), &key, group});
        ++parent.holdings[setUp.size()];
    }
}

// Puts the id into each group on the path as well as the source, so a group's setUp holds the ids
// of all sources below it. That is two moves for an IPv4 source and three for an IPv6 one.
void Admission::enterSetUp(SourceEntry& source, std::uint64_t id) {
    const std::string& key = source.first;
    Group* parent = &root_;
    for (std::size_t prefix : groupPrefixes(key)) {
        auto group = groups_.try_emplace(key.substr(0, prefix)).first;
        move(*parent, group->first, group->second.setUp, &group->second, id, true);
        parent = &group->second;
    }
    move(*parent, key, source.second.setUp, nullptr, id, true);
    ++settingUp_;
}

void Admission::leaveSetUp(SourceEntry& source, std::uint64_t id) {
    // A connection may have left already, through setUpDone or by being shed, before closed comes;
    // without this check settingUp_ would drop twice.
    if (source.second.setUp.count(id) == 0) {
        return;
    }
    const std::string& key = source.first;
    Group* parent = &root_;
    std::array<decltype(groups_)::iterator, kMaxPath> emptied{};
    std::size_t empty = 0;
    for (std::size_t prefix : groupPrefixes(key)) {
        // The result needs no check: enterSetUp made this group, and it stays as long as an id is
        // in its setUp.
        auto group = groups_.find(key.substr(0, prefix));
        move(*parent, group->first, group->second.setUp, &group->second, id, false);
        parent = &group->second;
        if (group->second.setUp.empty()) {
            emptied[empty++] = group;
        }
    }
    move(*parent, key, source.second.setUp, nullptr, id, false);
    // Only now: an emptied group was the parent of the steps below it.
    for (std::size_t i = 0; i < empty; ++i) {
        groups_.erase(emptied[i]);
    }
    --settingUp_;
}

// Only the set-up slot is freed. The source's total stays, and a total above its set-ups is what
// spares it from strikes in setUpTimedOut.
void Admission::setUpDone(const std::string& source, std::uint64_t id) {
    auto found = sources_.find(source);
    if (found != sources_.end()) {
        leaveSetUp(*found, id);
    }
    // It is someone's source, not only a bad machine's.
    penalties_.erase(source);
}

// Expects one call for each admitted connection, whether or not its set-up finished, since total
// and connections_ are plain counts.
void Admission::closed(const std::string& source, std::uint64_t id) {
    auto found = sources_.find(source);
    if (found == sources_.end()) {
        return;
    }
    // Before the source is erased, because its Load in the parent points to the key in this entry.
    leaveSetUp(*found, id);
    --connections_;
    if (--found->second.total == 0) {
        sources_.erase(found);
    }
}

// Counts a strike against the source and returns the length of a penalty that starts now, or zero
// when none does.
Admission::Clock::duration Admission::setUpTimedOut(const std::string& source,
                                                    Clock::time_point now) {
    const PenaltyRules& rules = caps_.penalties;
    auto found = sources_.find(source);
    if (found != sources_.end() && found->second.total > found->second.setUp.size()) {
        return {};  // a member from there is chatting
    }
    auto record = penalties_.find(source);
    if (record == penalties_.end()) {
        // Records are swept only when the table is full, and only those that are both expired and
        // old enough to forgive. If none can go, a new source gets no strike.
        if (penalties_.size() >= rules.maxSources) {
            std::erase_if(penalties_, [&](const auto& entry) {
                return now >= entry.second.until &&
                       now - entry.second.lastStrike >= rules.forgiveAfter;
            });
        }
        if (penalties_.size() >= rules.maxSources) {
            return {};
        }
        record = penalties_.try_emplace(source).first;
    }
    Penalty& penalty = record->second;
    if (penalty.strikes > 0 && now - penalty.lastStrike >= rules.forgiveAfter) {
        penalty = Penalty{};
    }
    penalty.lastStrike = now;
    ++penalty.strikes;
    // A running penalty, and the open time after it, are not lengthened by strikes that come
    // meanwhile: a burst of timeouts is one offence, and the source always gets a turn.
    if (penalty.strikes < rules.strikes || now < penalty.until + penalty.length) {
        return {};
    }
    // With first at 1 minute and longest at 5, lengths run 1, 2, 4, 5, 5. After a penalty begun at
    // minute 0, strikes before minute 2 start nothing, and one at minute 2 brings a penalty until
    // minute 4. The strike count is not reset here, so one later timeout is enough unless
    // forgiveAfter has passed.
    penalty.length = penalty.length == Clock::duration::zero()
                         ? rules.first
                         : std::min(2 * penalty.length, rules.longest);
    penalty.until = now + penalty.length;
    return penalty.length;
}

// When there is no room, the wait with the smallest id makes way for the new one, so the number of
// waits stays the same. Admitted connections are not shed for this: with no wait to drop, the
// newcomer is refused.
Admission::Decision Admission::awaitHeader(std::uint64_t id) {
    Decision decision;
    if (connections_ + headerWaits_.size() >= caps_.maxConnections ||
        headerWaits_.size() >= headerCap_) {
        if (headerWaits_.empty()) {
            return refusal(Verdict::full);
        }
        decision.shed = *headerWaits_.begin();
        headerWaits_.erase(headerWaits_.begin());
    }
    headerWaits_.insert(id);
    return decision;
}

// An id that awaitHeader has already shed is no longer in the set, and erasing it again changes
// nothing.
void Admission::headerDone(std::uint64_t id) {
    headerWaits_.erase(id);
}

}  // namespace roomchat::server
