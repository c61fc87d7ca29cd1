#include "options.hpp"

#include <charconv>
#include <functional>
#include <map>

namespace roomchat::server {

std::string usage() {
    return "usage: roomchat-server --cert FILE --key FILE [--listen HOST:PORT]"
           " [--max-connections N] [--setup-timeout SECONDS] [options]\n"
           "  --cert FILE               the server's certificate chain (PEM)\n"
           "  --key FILE                its private key (PEM)\n"
           "  --listen HOST:PORT        where to listen (default 127.0.0.1:7443; port 0 picks "
           "one)\n"
           "  --max-connections N       connections at once (default: the descriptor limit - 64)\n"
           "  --handshake-timeout S     time for the TLS handshake (default 10)\n"
           "  --setup-timeout S         time for the room request and username (default 600)\n"
           "  --per-source N            connections per source address, 0 = no cap (default 256)\n"
           "  --per-source-setup N      of them in set-up at once, 0 = no cap (default 64)\n"
           "  --max-setup START:RATE:FULL  connections in set-up before refusing RATE % at "
           "random,\n"
           "                            rising to all at FULL; 0 = no cap (default 256:30:1024)\n"
           "  --rate N                  messages a second per sender, 0 = no limit (default 20)\n"
           "  --rate-bytes N            bytes a second per sender, 0 = no limit (default 65536)\n"
           "  --queue-bytes N           memory queued for one member before it is dropped\n"
           "                            (default 1048576)\n"
           "  --log-interval S          repeated events are logged once per S seconds (default "
           "10)\n"
           "  --redis HOST:PORT         join a cluster of nodes sharing rooms through this Redis\n"
           "  --cluster-secret-file PATH  the secret every node shares (at least 32 bytes, mode "
           "0600);\n"
           "                            required with --redis\n"
           "  --redis-password-file PATH  Redis's password, read from this file\n"
           "  --redis-tls               TLS to Redis, verified against the system's trust store\n"
           "  --claim-ttl S             how long a dead node's claims live (default 15)\n"
           "  --redis-optional          start alone while Redis is down instead of exiting\n"
           "  --trusted-proxy CIDR      read a PROXY protocol header (v1 or v2) from these peers;\n"
           "                            repeatable\n"
           "  --help                    this text\n";
}

namespace {

Result<std::size_t> number(const std::string& option, const std::string& value, bool zeroOk) {
    std::size_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || (n == 0 && !zeroOk)) {
        return fail(option + (zeroOk ? " needs a number, not " : " needs a positive number, not ") +
                    value);
    }
    return n;
}

Result<SetupCap> setupCap(const std::string& value) {
    if (value == "0") {
        return SetupCap{0, 0, 0};
    }
    auto first = value.find(':');
    auto second = value.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) {
        return fail("--max-setup needs START:RATE:FULL or 0, not " + value);
    }
    auto start = number("--max-setup", value.substr(0, first), false);
    auto rate = number("--max-setup", value.substr(first + 1, second - first - 1), true);
    auto full = number("--max-setup", value.substr(second + 1), false);
    if (!start || !rate || !full || *rate > 100 || *start > *full) {
        return fail("--max-setup needs START:RATE:FULL with START <= FULL and RATE <= 100, not " +
                    value);
    }
    return SetupCap{*start, *rate, *full};
}

}  // namespace

Result<Options> parseOptions(const std::vector<std::string>& args) {
    Options options;
    // The numeric options: where each goes, and whether 0 is a meaningful value.
    const std::map<std::string, std::pair<std::size_t*, bool>> numeric{
        {"--max-connections", {&options.maxConnections, false}},
        {"--handshake-timeout", {&options.handshakeSeconds, false}},
        {"--setup-timeout", {&options.setupSeconds, false}},
        {"--per-source", {&options.perSource, true}},
        {"--per-source-setup", {&options.perSourceSetup, true}},
        {"--rate", {&options.rate, true}},
        {"--rate-bytes", {&options.rateBytes, true}},
        {"--queue-bytes", {&options.queueBytes, false}},
        {"--log-interval", {&options.logInterval, false}},
        {"--claim-ttl", {&options.claimTtlSeconds, false}},
    };
    // Options that take a text value, and where it goes.
    const std::map<std::string, std::string*> text{
        {"--cert", &options.certFile},
        {"--key", &options.keyFile},
        {"--listen", &options.listen},
        {"--redis", &options.redis},
        {"--cluster-secret-file", &options.clusterSecretFile},
        {"--redis-password-file", &options.redisPasswordFile},
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            options.help = true;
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
        auto slot = numeric.find(arg);
        auto textSlot = text.find(arg);
        if (arg != "--max-setup" && arg != "--trusted-proxy" && slot == numeric.end() &&
            textSlot == text.end()) {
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
        } else if (arg == "--max-setup") {
            auto cap = setupCap(value);
            if (!cap) {
                return fail(cap.error());
            }
            options.maxSetup = *cap;
        } else {
            auto n = number(arg, value, slot->second.second);
            if (!n) {
                return fail(n.error());
            }
            *slot->second.first = *n;
        }
    }
    if (!options.help && (options.certFile.empty() || options.keyFile.empty())) {
        return fail("--cert and --key are required");
    }
    if (!options.help && !options.redis.empty() && options.clusterSecretFile.empty()) {
        return fail("--cluster-secret-file is required with --redis");
    }
    bool clusterFlags = !options.clusterSecretFile.empty() || !options.redisPasswordFile.empty() ||
                        options.redisTls || options.redisOptional;
    if (!options.help && options.redis.empty() && clusterFlags) {
        return fail("the cluster options need --redis");
    }
    return options;
}

std::size_t defaultMaxConnections(std::size_t openFileLimit) {
    constexpr std::size_t kReserve = 64;
    return openFileLimit > 2 * kReserve ? openFileLimit - kReserve : openFileLimit / 2;
}

}  // namespace roomchat::server
