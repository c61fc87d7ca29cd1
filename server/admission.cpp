#include "admission.hpp"

#include <cstring>

#include <netinet/in.h>

namespace roomchat::server {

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
    }
    return "?";
}

Verdict Admission::admit(const std::string& source, double chance) {
    if (connections_ >= caps_.maxConnections) {
        return Verdict::full;
    }
    auto found = sources_.find(source);
    if (found != sources_.end()) {
        if (caps_.perSource != 0 && found->second.total >= caps_.perSource) {
            return Verdict::sourceFull;
        }
        if (caps_.perSourceSetup != 0 && found->second.settingUp >= caps_.perSourceSetup) {
            return Verdict::sourceSetupFull;
        }
    }
    const SetupCap& cap = caps_.setup;
    if (cap.full != 0 && settingUp_ >= cap.start) {
        if (settingUp_ >= cap.full) {
            return Verdict::setupFull;
        }
        // From `rate` percent at `start` up to all at `full`, in a straight line.
        double span = static_cast<double>(cap.full - cap.start);
        double over = static_cast<double>(settingUp_ - cap.start);
        double refuse = (static_cast<double>(cap.rate) + (100.0 - cap.rate) * over / span) / 100.0;
        if (chance < refuse) {
            return Verdict::setupFull;
        }
    }
    Counts& counts = sources_[source];
    ++counts.total;
    ++counts.settingUp;
    ++connections_;
    ++settingUp_;
    return Verdict::admit;
}

void Admission::setUpDone(const std::string& source) {
    auto found = sources_.find(source);
    if (found != sources_.end() && found->second.settingUp > 0) {
        --found->second.settingUp;
        --settingUp_;
    }
}

void Admission::closed(const std::string& source, bool wasSettingUp) {
    auto found = sources_.find(source);
    if (found == sources_.end()) {
        return;
    }
    if (wasSettingUp) {
        setUpDone(source);
    }
    --connections_;
    if (--found->second.total == 0) {
        sources_.erase(found);
    }
}

}  // namespace roomchat::server
