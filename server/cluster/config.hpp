// What the server hands the cluster: where Redis is and how to reach it, the secret, the claims'
// lifetime, and where lines are logged. Every job of the cluster reads it; none changes it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace roomchat::cluster {

struct SentinelAddress {
    std::string host;
    std::string port;
};

struct ClusterConfig {
    std::string host;  // --redis HOST:PORT
    std::string port;
    // --redis-sentinel, repeatable, with --redis-master-name: instead of host and port, the
    // sentinels that name the primary called masterName.
    std::vector<SentinelAddress> sentinels;
    std::string masterName;
    bool tls = false;  // --redis-tls: Redis and the sentinels
    // --redis-tls-ca: the CA certificates (PEM) trusted for Redis and the sentinels; empty: the
    // default verify paths, which SSL_CERT_FILE and SSL_CERT_DIR override.
    std::string tlsCa;
    // --redis-password-file contents: sent with AUTH to Redis (with sentinels, to the primary that
    // a majority of them name), never to a sentinel; empty: PING instead.
    std::string password;
    // --redis-sentinel-password-file contents: sent with AUTH to the sentinels; empty: PING.
    std::string sentinelPassword;
    std::string secret;  // --cluster-secret-file contents (>= 32 bytes)
    // --claim-ttl: how long a claim outlives its node; refreshed every third of it.
    std::chrono::milliseconds claimTtl{15000};
    bool optional = false;  // --redis-optional: start while Redis is down
    // One connection attempt, TLS and AUTH included.
    std::chrono::milliseconds connectTimeout{5000};
    // A request unanswered this long: Redis is down.
    std::chrono::milliseconds replyTimeout{5000};
    // The first retry after a failure; doubled after each further failure up to reconnectMax.
    std::chrono::milliseconds reconnectMin{100};
    std::chrono::milliseconds reconnectMax{5000};
    // --log-interval: publications dropped for one cause in one room are logged once per
    // interval, the first at once, then their count.
    std::chrono::seconds logInterval{10};
    // One line per event, without a line end. Every fault is reported here once. Whatever came
    // from Redis is escaped (escapeForLog), so Redis can neither break a line nor forge one.
    std::function<void(std::string_view)> log;
};

// Writes "cluster: " and the line to config.log, if there is one.
inline void clusterLog(const ClusterConfig& config, const std::string& line) {
    if (config.log) {
        config.log("cluster: " + line);
    }
}

}  // namespace roomchat::cluster
