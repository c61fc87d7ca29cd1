// The server's command line. Each default is written once, here; every numeric flag has a
// range (usage() shows it, options.cpp gives the reasons) and a value outside it is refused.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "server/proxy_protocol.hpp"
#include "shared/result.hpp"

namespace roomchat::server {

// Refuse new connections at random once this many are in set-up, more often as the count
// rises, and every one at `full`: OpenSSH's MaxStartups start:rate:full.
struct SetupCap {
    std::size_t start = 256;
    std::size_t rate = 30;  // percent refused at `start`
    std::size_t full = 1024;
};

struct Options {
    std::string certFile;
    std::string keyFile;
    std::string listen = "127.0.0.1:7443";
    // 0 here means "size it from the descriptor limit" (see defaultMaxConnections).
    std::size_t maxConnections = 0;
    std::size_t handshakeSeconds = 10;  // for the TLS handshake, from accept
    std::size_t setupSeconds = 600;     // for the room request and the username, typed by a person
    // Defaults let an office of a few hundred people behind one NAT address chat.
    std::size_t perSource = 256;       // connections per source address, 0 = no cap
    std::size_t perSourceSetup = 64;   // of them in set-up at once, 0 = no cap
    SetupCap maxSetup;                 // full = 0 turns it off
    std::size_t rate = 20;             // messages a second per sender, 0 = no limit
    std::size_t rateBytes = 65536;     // bytes a second per sender, 0 = no limit
    std::size_t queueBytes = 1 << 20;  // memory waiting for one member before it is dropped
    std::size_t logInterval = 10;      // seconds over which repeated events are counted
    // Cluster mode: empty redis and no sentinels keep the node alone, exactly as without these
    // flags. Either one Redis, or the sentinels that name the primary called redisMasterName.
    std::string redis;                        // HOST:PORT
    std::vector<std::string> redisSentinels;  // HOST:PORT each, at most kMaxSentinels
    std::string redisMasterName;
    std::string clusterSecretFile;
    std::string redisPasswordFile;
    std::string redisSentinelPasswordFile;  // the sentinels' own password
    std::string redisTlsCa;                 // CA certificates for --redis-tls
    bool redisTls = false;
    bool redisOptional = false;
    std::size_t claimTtlSeconds = 15;
    // Where /metrics is served over plain HTTP; empty: nowhere.
    std::string metricsListen;
    // Peers allowed to put a PROXY protocol header in front of TLS.
    CidrList trustedProxies;
    bool help = false;
    bool version = false;

    bool clustered() const { return !redis.empty() || !redisSentinels.empty(); }
};

// Sentinels are deployed three or five at a time; a list far longer is a mistake.
inline constexpr std::size_t kMaxSentinels = 16;
// A primary's name as the sentinels know it: printable ASCII without blanks (the sentinels'
// announcements separate their fields by blanks).
inline constexpr std::size_t kMaxMasterName = 128;

std::string usage();
// "roomchat-server X.Y.Z", the version of the build (the same as the client's), with a line feed.
std::string versionText();
Result<Options> parseOptions(const std::vector<std::string>& args);

// Connections the descriptor limit allows, less a reserve for the listener and the log.
std::size_t defaultMaxConnections(std::size_t openFileLimit);

}  // namespace roomchat::server
