// Who may connect: counts of connections per source address and in set-up, and the decision
// taken at accept. Pure bookkeeping, so the rules can be tested without sockets.
//
// A source is an IPv4 address, or the /64 prefix of an IPv6 address (one host usually holds a
// whole /64). The caps stop one source from taking every slot, and the global set-up cap sheds
// load at random before it is full, as OpenSSH's MaxStartups does, so that a flood from many
// sources still leaves a fair chance to each newcomer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

#include <sys/socket.h>

#include "options.hpp"

namespace roomchat::server {

// The source of a peer address: its bytes for IPv4 (IPv4-mapped IPv6 included), the first 8
// bytes for IPv6.
std::string sourceKey(const sockaddr* address);

enum class Verdict { admit, full, sourceFull, sourceSetupFull, setupFull };
const char* verdictText(Verdict verdict);

class Admission {
  public:
    struct Caps {
        std::size_t maxConnections = 1024;
        std::size_t perSource = 0;       // 0 = no cap
        std::size_t perSourceSetup = 0;  // 0 = no cap
        SetupCap setup{0, 0, 0};         // full = 0: no cap
    };
    explicit Admission(Caps caps) : caps_(caps) {}

    // `chance` is a number in [0, 1) drawn at random for the early refusal. An admitted
    // connection counts as in set-up until setUpDone().
    Verdict admit(const std::string& source, double chance);
    void setUpDone(const std::string& source);
    void closed(const std::string& source, bool wasSettingUp);

    std::size_t connections() const { return connections_; }
    std::size_t settingUp() const { return settingUp_; }

  private:
    struct Counts {
        std::size_t total = 0;
        std::size_t settingUp = 0;
    };
    Caps caps_;
    std::size_t connections_ = 0;
    std::size_t settingUp_ = 0;
    // One entry per source with a connection; erased with its last one, so it is bounded by
    // the connection count.
    std::unordered_map<std::string, Counts> sources_;
};

}  // namespace roomchat::server
