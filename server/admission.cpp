#include "admission.hpp"

#include <algorithm>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "address.hpp"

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
    if (key.size() == 8) {
        in6_addr v6{};
        std::memcpy(&v6, key.data(), 8);
        inet_ntop(AF_INET6, &v6, text, sizeof text);
        return std::string(text) + "/64";
    }
    return "?";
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
    std::size_t mine = 0;
    auto found = sources_.find(source);
    if (found != sources_.end()) {
        if (caps_.perSource != 0 && found->second.total >= caps_.perSource) {
            return refusal(Verdict::sourceFull);
        }
        if (caps_.perSourceSetup != 0 && found->second.setUp.size() >= caps_.perSourceSetup) {
            return refusal(Verdict::sourceSetupFull);
        }
        mine = found->second.setUp.size();
    }
    Decision decision;
    if (refusedAtRandom(chance)) {
        if (loads_.empty() || loads_.begin()->slots <= mine) {
            return refusal(Verdict::setupFull);
        }
        // A lighter source is never refused here: the heaviest gives up its oldest slot.
        const Load heaviest = *loads_.begin();
        decision.shed = heaviest.oldest;
        decision.shedSource = *heaviest.source;
        leaveSetUp(*heaviest.source, sources_.at(*heaviest.source), heaviest.oldest);
    }
    auto entry = sources_.try_emplace(source).first;
    unindex(entry->second);
    ++entry->second.total;
    entry->second.setUp.insert(id);
    index(entry->first, entry->second);
    ++connections_;
    ++settingUp_;
    return decision;
}

void Admission::unindex(const Source& source) {
    if (!source.setUp.empty()) {
        loads_.erase(Load{source.setUp.size(), *source.setUp.begin(), nullptr});
    }
}

void Admission::index(const std::string& key, const Source& source) {
    if (!source.setUp.empty()) {
        loads_.insert(Load{source.setUp.size(), *source.setUp.begin(), &key});
    }
}

void Admission::leaveSetUp(const std::string& key, Source& source, std::uint64_t id) {
    if (source.setUp.count(id) == 0) {
        return;
    }
    unindex(source);
    source.setUp.erase(id);
    index(key, source);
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
