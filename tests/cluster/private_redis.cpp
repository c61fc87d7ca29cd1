/*
 * Starts a redis-server child process for a test and talks to it through hiredis. The constructor
 * and start() both go through launch(), which builds the flags, waits for the log line and then,
 * on a plain server, pings through command(). Each command opens a connection of its own and gets
 * its reply back as text from describe(). clock(), claimExpiry() and waitPast() parse that text,
 * so they depend on its exact form.
 */
#include "tests/cluster/private_redis.hpp"

#include <chrono>
#include <cstdio>
#include <thread>

#include <hiredis/hiredis.h>
#include <unistd.h>

#include "server/cluster/keyed_hash.hpp"

namespace testing_support {
namespace {

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
struct ReplyFree {
    void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Flattens a reply into text, recursing into arrays: TIME's two strings become "[1700000000,
// 250000]", the form clock() scans. A null reply, which hiredis gives when the connection fails or
// times out, becomes "no reply".
std::string describe(const redisReply* r) {
    if (r == nullptr) {
        return "no reply";
    }
    switch (r->type) {
        case REDIS_REPLY_STRING:
        case REDIS_REPLY_STATUS:
            return std::string(r->str, r->len);
        case REDIS_REPLY_ERROR:
            return "error: " + std::string(r->str, r->len);
        case REDIS_REPLY_INTEGER:
            return std::to_string(r->integer);
        case REDIS_REPLY_NIL:
            return "nil";
        default: {
            std::string s = "[";
            for (std::size_t i = 0; i < r->elements; ++i) {
                s += (i ? ", " : "") + describe(r->element[i]);
            }
            return s + "]";
        }
    }
}

}  // namespace

PrivateRedis::PrivateRedis(RedisOptions options) : options_(std::move(options)) {
    // A given port gets a single launch. Otherwise launch() is handed over as a callback and reads
    // the port through portText() on each call, so it must not keep an earlier one.
    if (options_.port != 0) {
        process_.usePort(options_.port);
        ready_ = start();
        return;
    }
    ready_ = process_.launchOnOwnPort([this] { return launch(); }) == RedisProcess::Launch::ready;
}

void PrivateRedis::kill() {
    process_.kill();
    ready_ = false;
}

bool PrivateRedis::start() {
    return launch() == RedisProcess::Launch::ready;
}

RedisProcess::Launch PrivateRedis::launch() {
    const std::string& dir = process_.dir();
    // Without a directory of its own the server gets a path that should not exist, so it fails to
    // start instead of running in the test's current directory.
    std::vector<std::string> args{
        "--bind",       "127.0.0.1", "--save",    "",
        "--appendonly", "no",        "--logfile", "",
        "--daemonize",  "no",        "--dir",     dir.empty() ? "/nonexistent" : dir};
    if (options_.tls) {
        args.insert(args.end(),
                    {"--port", "0", "--tls-port", portText(), "--tls-cert-file",
                     options_.certificate.cert, "--tls-key-file", options_.certificate.key,
                     "--tls-ca-cert-file", TestPki::get().caFile, "--tls-auth-clients", "no"});
    } else {
        args.insert(args.end(), {"--port", portText()});
    }
    if (!options_.password.empty()) {
        args.insert(args.end(), {"--requirepass", options_.password});
    }
    // Last, because for a single-valued setting Redis takes the later flag: an extra one can
    // override those above.
    args.insert(args.end(), options_.extra.begin(), options_.extra.end());
    // Its log is its standard output (--logfile ""); a port it cannot bind ends it at once, with
    // "Could not create server TCP listening socket ...: bind: Address already in use".
    auto launched = process_.run(ROOMCHAT_REDIS_SERVER, args, "Ready to accept connections");
    if (launched != RedisProcess::Launch::ready) {
        kill();
        return launched;
    }
    // command() speaks plain TCP only, so a PING cannot reach a TLS server; here the log line
    // alone decides.
    if (options_.tls) {
        ready_ = true;
        return RedisProcess::Launch::ready;
    }
    // The log line comes once the port listens; a PING proves the server answers on it. Bounded
    // to 100 tries, 50 ms apart.
    for (int i = 0; i < 100; ++i) {
        std::string pong = command({"PING"});
        // NOAUTH counts too: a server that demands a password has answered. Other texts, such as
        // "cannot connect" or an error while loading, lead to another try.
        if (pong == "PONG" || pong.find("NOAUTH") != std::string::npos) {
            ready_ = true;
            return RedisProcess::Launch::ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return RedisProcess::Launch::failed;
}

std::string PrivateRedis::command(const std::vector<std::string>& args) const {
    timeval timeout{5, 0};
    std::unique_ptr<redisContext, ContextFree> c(
        redisConnectWithTimeout("127.0.0.1", port(), timeout));
    if (!c || c->err) {
        return "cannot connect";
    }
    redisSetTimeout(c.get(), timeout);
    // The reply to AUTH is freed unread; if it was refused, the command below reports the error.
    if (!options_.password.empty()) {
        std::unique_ptr<redisReply, ReplyFree> auth(
            static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", options_.password.c_str())));
    }
    // Pointers and lengths go separately, so an argument with spaces or NUL bytes stays one
    // argument. The pointers borrow from args.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lengths.push_back(a.size());
    }
    std::unique_ptr<redisReply, ReplyFree> reply(static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), argv.data(), lengths.data())));
    return describe(reply.get());
}

bool PrivateRedis::logs(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_.logs(text, timeout);
}

std::string PrivateRedis::log() const {
    return process_.log();
}

long long PrivateRedis::clock() const {
    // Stays 0 when the reply is not the two-number array. Seconds 1700000000 and micros 250999
    // give 1700000000250, the rest of a millisecond cut off.
    long long seconds = 0;
    long long micros = 0;
    std::sscanf(command({"TIME"}).c_str(), "[%lld, %lld]", &seconds, &micros);
    return seconds * 1000 + micros / 1000;
}

std::optional<long long> PrivateRedis::claimExpiry(const std::string& secret,
                                                   const std::string& roomId,
                                                   const std::string& nameKey) const {
    auto keys = roomchat::cluster::roomKeys(secret, roomId);
    std::string owner = command({"HGET", keys.names, roomchat::cluster::nameTag(secret, nameKey)});
    // Two steps: the name's tag leads to its owner, and the owner's score among the members is the
    // expiry. A "nil" owner skips the second query.
    std::string score = owner == "nil" ? owner : command({"ZSCORE", keys.members, owner});
    // Only plain digits pass, so "nil", "error: ..." and "cannot connect" all end as nothing and
    // never reach stoll.
    if (score.empty() || score.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(score);
}

bool PrivateRedis::waitPast(long long moment) const {
    long long now = clock();
    // Sleeps the remaining gap plus 1 ms, since the clock must be past the moment and not equal to
    // it: at 1000 with moment 1250 it sleeps 251 ms. Redis's clock is then read again, as it
    // decides, not the sleep.
    for (int i = 0; i < 10 && now <= moment; ++i, now = clock()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment - now + 1));
    }
    return now > moment;
}

}  // namespace testing_support
