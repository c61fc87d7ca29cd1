#include "server/admission.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "shared/address.hpp"

namespace roomchat::server {
namespace {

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
        if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
            return std::string(bytes + 12, 4);
        }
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
    if (key.size() == 8 || key.size() == 6) {
        in6_addr v6{};
        std::memcpy(&v6, key.data(), key.size());
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + (key.size() == 8 ? "/64" : "/48");
    }
    return "?";
}

std::string siteKey(std::string_view source) {
    return std::string(source.size() == 8 ? source.substr(0, 6) : source);
}

double fairShare(std::vector<std::size_t> others, std::size_t capacity) {
    std::sort(others.begin(), others.end());
    // Water-filling: a site that holds no more than the level keeps what it holds, and the rest
    // is shared by those above it and the site asking; the level only rises as lighter sites
    // drop out, so the first site above it ends the filling.
    double remaining = static_cast<double>(capacity);
    double sharing = static_cast<double>(others.size() + 1);
    for (std::size_t held : others) {
        if (static_cast<double>(held) > remaining / sharing) {
            break;
        }
        remaining -= static_cast<double>(held);
        sharing -= 1;
    }
    return remaining / sharing;
}

std::string hostText(const sockaddr* address) {
    std::string text = socketAddressText(address);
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
    if (settingUp_ >= cap.full) {
        return true;
    }
    // From `rate` percent at `start` up to all at `full`, in a straight line.
    double span = static_cast<double>(cap.full - cap.start);
    double over = static_cast<double>(settingUp_ - cap.start);
    double rate = static_cast<double>(cap.rate);
    return chance < (rate + (100.0 - rate) * over / span) / 100.0;
}

bool Admission::penalized(const std::string& source, Clock::time_point now) const {
    auto found = penalties_.find(source);
    return found != penalties_.end() && now < found->second.until;
}

Admission::Decision Admission::admit(const std::string& source, std::uint64_t id, double chance,
                                     Clock::time_point now) {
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
        const std::string site = siteKey(source);
        auto own = sites_.find(site);
        const double held =
            own == sites_.end() ? 0.0 : static_cast<double>(own->second.setUp.size());
        const double share = shareOf(site);
        bool freeSlot = false;
        if (settingUp_ < cap.full) {
            const double fill = static_cast<double>(settingUp_ - cap.start) /
                                static_cast<double>(cap.full - cap.start);
            freeSlot = held < fill * share || !refusedAtRandom(chance);
        }
        if (!freeSlot) {
            // The set-up may not grow: a slot only changes hands from a site above its share
            // to one below it.
            auto heaviest = loads_.begin();
            if (heaviest != loads_.end() && *heaviest->key == site) {
                ++heaviest;
            }
            if (held >= share || heaviest == loads_.end() ||
                static_cast<double>(heaviest->slots) <= share) {
                return refusal(Verdict::setupFull);
            }
            const Load from = *sites_.at(*heaviest->key).sources.begin();
            decision.shed = from.oldest;
            decision.shedSource = *from.key;
            leaveSetUp(*from.key, sources_.at(*from.key), from.oldest);
        }
    }
    auto entry = sources_.try_emplace(source).first;
    ++entry->second.total;
    enterSetUp(entry->first, entry->second, id);
    ++connections_;
    return decision;
}

double Admission::shareOf(const std::string& site) const {
    // Past START only, over the sites in set-up: at most FULL of them.
    std::vector<std::size_t> others;
    others.reserve(loads_.size());
    for (const Load& load : loads_) {
        if (*load.key != site) {
            others.push_back(load.slots);
        }
    }
    return fairShare(std::move(others), caps_.setup.full);
}

void Admission::unindex(Site& site, const Source& source) {
    if (!source.setUp.empty()) {
        site.sources.erase(Load{source.setUp.size(), *source.setUp.begin(), nullptr});
    }
    if (!site.setUp.empty()) {
        loads_.erase(Load{site.setUp.size(), *site.setUp.begin(), nullptr});
    }
}

void Admission::index(const std::string& siteName, Site& site, const std::string& key,
                      const Source& source) {
    if (!source.setUp.empty()) {
        site.sources.insert(Load{source.setUp.size(), *source.setUp.begin(), &key});
    }
    if (!site.setUp.empty()) {
        loads_.insert(Load{site.setUp.size(), *site.setUp.begin(), &siteName});
    }
}

void Admission::enterSetUp(const std::string& key, Source& source, std::uint64_t id) {
    auto site = sites_.try_emplace(siteKey(key)).first;
    unindex(site->second, source);
    source.setUp.insert(id);
    site->second.setUp.insert(id);
    index(site->first, site->second, key, source);
    ++settingUp_;
}

void Admission::leaveSetUp(const std::string& key, Source& source, std::uint64_t id) {
    if (source.setUp.count(id) == 0) {
        return;
    }
    auto site = sites_.find(siteKey(key));
    unindex(site->second, source);
    source.setUp.erase(id);
    site->second.setUp.erase(id);
    index(site->first, site->second, key, source);
    if (site->second.setUp.empty()) {
        sites_.erase(site);
    }
    --settingUp_;
}

void Admission::setUpDone(const std::string& source, std::uint64_t id) {
    auto found = sources_.find(source);
    if (found != sources_.end()) {
        leaveSetUp(found->first, found->second, id);
    }
    // It is someone's source, not only a bad machine's.
    penalties_.erase(source);
}

void Admission::closed(const std::string& source, std::uint64_t id) {
    auto found = sources_.find(source);
    if (found == sources_.end()) {
        return;
    }
    leaveSetUp(found->first, found->second, id);
    --connections_;
    if (--found->second.total == 0) {
        sources_.erase(found);
    }
}

Admission::Clock::duration Admission::setUpTimedOut(const std::string& source,
                                                    Clock::time_point now) {
    const PenaltyRules& rules = caps_.penalties;
    auto found = sources_.find(source);
    if (found != sources_.end() && found->second.total > found->second.setUp.size()) {
        return {};  // a member from there is chatting
    }
    auto record = penalties_.find(source);
    if (record == penalties_.end()) {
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
    penalty.length = penalty.length == Clock::duration::zero()
                         ? rules.first
                         : std::min(2 * penalty.length, rules.longest);
    penalty.until = now + penalty.length;
    return penalty.length;
}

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

void Admission::headerDone(std::uint64_t id) {
    headerWaits_.erase(id);
}

}  // namespace roomchat::server
