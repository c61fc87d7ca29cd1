#include "server/options.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>

#include "shared/address.hpp"

#ifndef ROOMCHAT_VERSION
#error "ROOMCHAT_VERSION comes from the project() version in CMakeLists.txt"
#endif

namespace roomchat::server {
namespace {

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kGiB = kKiB * kKiB * kKiB;
constexpr std::size_t kHour = 3600;
constexpr std::size_t kDay = 24 * kHour;
// Every connection is a descriptor and a TLS object of tens of KiB: a million of them is already
// tens of GiB, beyond any one machine this server runs on.
constexpr std::size_t kMaxConnections = 1'000'000;

// A numeric flag: the field it sets and the values it takes. Any value outside [min, max] is
// refused, and so is 0 unless `zero` says what 0 means.
struct NumericFlag {
    std::string_view name;
    std::string_view metavar;
    std::size_t Options::*field;
    std::size_t min;
    std::size_t max;
    std::string_view unit;  // after the range in texts: "seconds", "bytes"
    std::string_view zero;  // what 0 means; empty when 0 is refused
    std::string_view help;
};

// The ranges, and why. Timeouts start at one second (the unit they are given in) and end where a
// longer wait would only hold a slot: a TLS handshake is a few round trips, so an hour; a person
// typing a room and a name, a day. That keeps them far from the 292 years of nanoseconds a timer's
// deadline holds, past which a larger value wrapped (to an instant timeout, or 0.29 s). Repeated
// events are counted over 1 s to a day. Counts of connections end at kMaxConnections. The message
// rate ends at a million a second, more than a sender's records can reach (0 lifts it); the byte
// rate starts at 1 KiB a second, at which a full 16 KiB record still passes in 16 s, and ends at 1
// GiB a second. A member's queue holds at least a few full records with their TLS overhead (64 KiB)
// and at most 1 GiB, so a few slow readers cannot take the machine's memory. Claims are refreshed
// every third of their lifetime: from 2 s, which leaves a refresh more than a second for its
// Redis round trip, to an hour, within which a dead node's names must come free.
constexpr NumericFlag kNumericFlags[] = {
    {"--max-connections", "N", &Options::maxConnections, 1, kMaxConnections, "connections", "",
     "connections at once"},
    {"--handshake-timeout", "S", &Options::handshakeSeconds, 1, kHour, "seconds", "",
     "time for the TLS handshake"},
    {"--setup-timeout", "S", &Options::setupSeconds, 1, kDay, "seconds", "",
     "time for the room request and username"},
    {"--per-source", "N", &Options::perSource, 1, kMaxConnections, "connections", "no cap",
     "connections per source address"},
    {"--per-source-setup", "N", &Options::perSourceSetup, 1, kMaxConnections, "connections",
     "no cap", "of them in set-up at once"},
    {"--rate", "N", &Options::rate, 1, 1'000'000, "messages a second", "no limit",
     "messages a second per sender"},
    {"--rate-bytes", "N", &Options::rateBytes, kKiB, kGiB, "bytes a second", "no limit",
     "bytes a second per sender"},
    {"--queue-bytes", "N", &Options::queueBytes, 64 * kKiB, kGiB, "bytes", "",
     "memory queued for one member before it is dropped"},
    {"--log-interval", "S", &Options::logInterval, 1, kDay, "seconds", "",
     "repeated events are logged once per S seconds"},
    {"--claim-ttl", "S", &Options::claimTtlSeconds, 2, kHour, "seconds", "",
     "how long a dead node's claims live"},
};

const NumericFlag* numericFlag(std::string_view name) {
    for (const NumericFlag& flag : kNumericFlags) {
        if (flag.name == name) {
            return &flag;
        }
    }
    return nullptr;
}

// "1 to 86400 seconds", or "0 (no cap) or 1 to 1000000 connections".
std::string rangeText(const NumericFlag& flag) {
    std::string text;
    if (!flag.zero.empty()) {
        text = "0 (" + std::string(flag.zero) + ") or ";
    }
    text += std::to_string(flag.min) + " to " + std::to_string(flag.max);
    if (!flag.unit.empty()) {
        text += " " + std::string(flag.unit);
    }
    return text;
}

// Two usage lines: the flag and what it sets, then its range and its default.
std::string usageLines(std::string_view name, std::string_view defaultText = {}) {
    const NumericFlag& flag = *numericFlag(name);
    std::string left = "  " + std::string(flag.name) + " " + std::string(flag.metavar);
    left.resize(std::max<std::size_t>(left.size() + 1, 28), ' ');
    const std::string shownDefault =
        defaultText.empty() ? std::to_string(Options{}.*flag.field) : std::string(defaultText);
    return left + std::string(flag.help) + "\n" + std::string(28, ' ') + rangeText(flag) +
           " (default " + shownDefault + ")\n";
}

// An unsigned decimal number and nothing else: no sign, no blanks, nothing too large for
// size_t (which from_chars reports rather than wrapping).
Result<std::size_t> decimal(std::string_view value) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size()) {
        return fail("not a number");
    }
    return n;
}

Result<std::size_t> inRange(const NumericFlag& flag, std::string_view value) {
    auto n = decimal(value);
    if (n && ((*n == 0 && !flag.zero.empty()) || (*n >= flag.min && *n <= flag.max))) {
        return *n;
    }
    return fail(std::string(flag.name) + " needs " + rangeText(flag) + ", not " +
                std::string(value));
}

std::string setupCapText(const SetupCap& cap) {
    return std::to_string(cap.start) + ":" + std::to_string(cap.rate) + ":" +
           std::to_string(cap.full);
}

Result<SetupCap> setupCap(const std::string& value) {
    if (value == "0") {
        return SetupCap{0, 0, 0};
    }
    const auto refused = [&value] {
        return fail("--max-setup needs 0 (no cap) or START:RATE:FULL with 1 <= START <= FULL <= " +
                    std::to_string(kMaxConnections) + " and RATE from 0 to 100, not " + value);
    };
    auto first = value.find(':');
    auto second = value.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return refused();
    }
    auto start = decimal(std::string_view(value).substr(0, first));
    auto rate = decimal(std::string_view(value).substr(first + 1, second - first - 1));
    auto full = decimal(std::string_view(value).substr(second + 1));
    if (!start || !rate || !full || *start < 1 || *start > *full || *full > kMaxConnections ||
        *rate > 100) {
        return refused();
    }
    return SetupCap{*start, *rate, *full};
}

}  // namespace

std::string usage() {
    const Options defaults;
    return "usage: roomchat-server --cert FILE --key FILE [--listen HOST:PORT]"
           " [--max-connections N] [--setup-timeout SECONDS] [options]\n"
           "  --cert FILE               the server's certificate chain (PEM)\n"
           "  --key FILE                its private key (PEM)\n"
           "  --listen HOST:PORT        where to listen (default " +
           defaults.listen + "; port 0 picks one)\n" +
           usageLines("--max-connections", "open-file limit - 64") +
           usageLines("--handshake-timeout") + usageLines("--setup-timeout") +
           usageLines("--per-source") + usageLines("--per-source-setup") +
           "  --max-setup START:RATE:FULL  connections in set-up before refusing RATE % at "
           "random,\n"
           "                            rising to all at FULL; 0 (no cap) or\n"
           "                            1 <= START <= FULL <= " +
           std::to_string(kMaxConnections) + ", RATE 0 to 100 (default " +
           setupCapText(defaults.maxSetup) + ")\n" + usageLines("--rate") +
           usageLines("--rate-bytes") + usageLines("--queue-bytes") + usageLines("--log-interval") +
           "  --redis HOST:PORT         join a cluster of nodes sharing rooms through this Redis\n"
           "  --cluster-secret-file PATH  the secret every node shares (at least 32 bytes, mode "
           "0600);\n"
           "                            required with --redis\n"
           "  --redis-sentinel HOST:PORT  instead of --redis: a Redis Sentinel that names the\n"
           "                            primary, followed through failovers; repeatable, at "
           "most " +
           std::to_string(kMaxSentinels) +
           "\n"
           "  --redis-master-name NAME  the primary's name on the sentinels; required with\n"
           "                            --redis-sentinel\n"
           "  --redis-password-file PATH  Redis's password, read from this file; sent to the\n"
           "                            primary only, never to a sentinel\n"
           "  --redis-sentinel-password-file PATH  the sentinels' own password, read from this\n"
           "                            file; without it they get no password\n"
           "  --redis-tls               TLS to Redis and the sentinels, verified against the\n"
           "                            system's trust store\n"
           "  --redis-tls-ca FILE       with --redis-tls: trust these CA certificates instead\n" +
           usageLines("--claim-ttl") +
           "  --redis-optional          start alone while Redis is down instead of exiting\n"
           "  --metrics-listen HOST:PORT  serve Prometheus metrics at /metrics there, over plain\n"
           "                            HTTP: keep it on loopback or a private network (default\n"
           "                            off)\n"
           "  --trusted-proxy CIDR      read a PROXY protocol header (v1 or v2) from these peers;\n"
           "                            repeatable\n"
           "  --help                    this text\n"
           "  --version                 the version\n";
}

std::string versionText() {
    return std::string("roomchat-server ") + ROOMCHAT_VERSION + "\n";
}

Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options options;
    // Options that take a text value, and where it goes.
    const std::map<std::string, std::string*> text{
        {"--cert", &options.certFile},
        {"--key", &options.keyFile},
        {"--listen", &options.listen},
        {"--redis", &options.redis},
        {"--cluster-secret-file", &options.clusterSecretFile},
        {"--redis-password-file", &options.redisPasswordFile},
        {"--redis-sentinel-password-file", &options.redisSentinelPasswordFile},
        {"--redis-tls-ca", &options.redisTlsCa},
        {"--metrics-listen", &options.metricsListen},
        {"--redis-master-name", &options.redisMasterName},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
            continue;
        }
        if (arg == "--version") {
            options.version = true;
            continue;
        }
        if (arg == "--redis-tls") {
            options.redisTls = true;
            continue;
        }
        if (arg == "--redis-optional") {
            options.redisOptional = true;
            continue;
        }
        const NumericFlag* numeric = numericFlag(arg);
        auto textSlot = text.find(arg);
        if (arg != "--max-setup" && arg != "--trusted-proxy" && arg != "--redis-sentinel" &&
            numeric == nullptr && textSlot == text.end()) {
            return fail("unknown option: " + arg);
        }
        if (i + 1 >= args.size()) {
            return fail("missing value for " + arg);
        }
        const std::string& value = args[++i];
        if (textSlot != text.end()) {
            *textSlot->second = value;
        } else if (arg == "--trusted-proxy") {
            if (auto added = options.trustedProxies.add(value); !added) {
                return fail("--trusted-proxy: " + added.error());
            }
        } else if (arg == "--redis-sentinel") {
            if (options.redisSentinels.size() == kMaxSentinels) {
                return fail("--redis-sentinel: at most " + std::to_string(kMaxSentinels) +
                            " sentinels");
            }
            if (std::find(options.redisSentinels.begin(), options.redisSentinels.end(), value) !=
                options.redisSentinels.end()) {
                return fail("--redis-sentinel: " + value + " is given twice");
            }
            options.redisSentinels.push_back(value);
        } else if (arg == "--max-setup") {
            auto cap = setupCap(value);
            if (!cap) {
                return fail(cap.error());
            }
            options.maxSetup = *cap;
        } else {
            auto n = inRange(*numeric, value);
            if (!n) {
                return fail(n.error());
            }
            options.*numeric->field = *n;
        }
    }
    if (options.help || options.version) {
        return options;  // answered without starting
    }
    if (options.certFile.empty() || options.keyFile.empty()) {
        return fail("--cert and --key are required");
    }
    if (!options.metricsListen.empty()) {
        if (auto where = splitAddress(options.metricsListen, PortUse::listen); !where) {
            return fail("--metrics-listen: " + where.error());
        }
    }
    if (!options.redis.empty() && !options.redisSentinels.empty()) {
        return fail(
            "--redis and --redis-sentinel exclude each other: give one Redis, or the sentinels "
            "that name the primary");
    }
    if (!options.redisSentinels.empty() && options.redisMasterName.empty()) {
        return fail("--redis-sentinel needs --redis-master-name, the primary's name on them");
    }
    if (!options.redisMasterName.empty() && options.redisSentinels.empty()) {
        return fail("--redis-master-name needs --redis-sentinel");
    }
    const std::string& name = options.redisMasterName;
    if (name.size() > kMaxMasterName ||
        std::any_of(name.begin(), name.end(), [](char c) { return c <= ' ' || c > '~'; })) {
        return fail("--redis-master-name needs 1 to " + std::to_string(kMaxMasterName) +
                    " printable ASCII characters without blanks");
    }
    if (!options.redisSentinelPasswordFile.empty() && options.redisSentinels.empty()) {
        return fail("--redis-sentinel-password-file needs --redis-sentinel");
    }
    if (!options.redisTlsCa.empty() && !options.redisTls) {
        return fail("--redis-tls-ca needs --redis-tls");
    }
    if (options.clustered() && options.clusterSecretFile.empty()) {
        return fail(std::string("--cluster-secret-file is required with ") +
                    (options.redis.empty() ? "--redis-sentinel" : "--redis"));
    }
    bool clusterFlags = !options.clusterSecretFile.empty() || !options.redisPasswordFile.empty() ||
                        options.redisTls || options.redisOptional;
    if (!options.clustered() && clusterFlags) {
        return fail("the cluster options need --redis or --redis-sentinel");
    }
    return options;
}

std::size_t defaultMaxConnections(std::size_t openFileLimit) {
    constexpr std::size_t kReserve = 64;
    return openFileLimit > 2 * kReserve ? openFileLimit - kReserve : openFileLimit / 2;
}

}  // namespace roomchat::server
