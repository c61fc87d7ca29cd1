#include "tests/cluster/private_redis.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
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
    char dir[] = "/tmp/roomchat-redis-XXXXXX";
    dir_ = ::mkdtemp(dir) != nullptr ? dir : "";
    if (options_.port != 0) {
        port_ = options_.port;
        ready_ = start();
        return;
    }
    // The port is held, so only a server that binds this very port with SO_REUSEADDR can have
    // got there before Redis; should one have, another port. Bounded to 5 ports.
    for (int attempt = 0; attempt < 5; ++attempt) {
        ownPort_.emplace();
        port_ = ownPort_->port();
        Launch launched = launch();
        if (launched != Launch::portTaken) {
            ready_ = launched == Launch::ready;
            return;
        }
    }
}

PrivateRedis::~PrivateRedis() {
    kill();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
}

void PrivateRedis::kill() {
    if (server_) {
        ::kill(server_->pid(), SIGKILL);
        server_->finish();
        server_.reset();
    }
    ready_ = false;
}

bool PrivateRedis::start() {
    return launch() == Launch::ready;
}

PrivateRedis::Launch PrivateRedis::launch() {
    std::vector<std::string> args{
        "--bind",       "127.0.0.1", "--save",    "",
        "--appendonly", "no",        "--logfile", "",
        "--daemonize",  "no",        "--dir",     dir_.empty() ? "/nonexistent" : dir_};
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
    args.insert(args.end(), options_.extra.begin(), options_.extra.end());
    server_ =
        std::make_unique<ChildProcess>(ROOMCHAT_REDIS_SERVER, args, std::vector<std::string>{});
    // Its log is its standard output (--logfile ""); a port it cannot bind ends it at once, with
    // "Could not create server TCP listening socket ...: bind: Address already in use".
    if (!server_->waitForOutput("Ready to accept connections", std::chrono::seconds(20))) {
        bool taken = server_->outputSoFar().find("Address already in use") != std::string::npos;
        kill();
        return taken ? Launch::portTaken : Launch::failed;
    }
    if (options_.tls) {
        ready_ = true;
        return Launch::ready;
    }
    // The log line comes once the port listens; a PING proves the server answers on it. Bounded
    // to 100 tries, 50 ms apart.
    for (int i = 0; i < 100; ++i) {
        std::string pong = command({"PING"});
        if (pong == "PONG" || pong.find("NOAUTH") != std::string::npos) {
            ready_ = true;
            return Launch::ready;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return Launch::failed;
}

std::string PrivateRedis::command(const std::vector<std::string>& args) const {
    timeval timeout{5, 0};
    std::unique_ptr<redisContext, ContextFree> c(
        redisConnectWithTimeout("127.0.0.1", port_, timeout));
    if (!c || c->err) {
        return "cannot connect";
    }
    redisSetTimeout(c.get(), timeout);
    if (!options_.password.empty()) {
        std::unique_ptr<redisReply, ReplyFree> auth(
            static_cast<redisReply*>(redisCommand(c.get(), "AUTH %s", options_.password.c_str())));
    }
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
    return server_ && server_->waitForOutput(text, timeout);
}

std::string PrivateRedis::log() const {
    return server_ ? server_->outputSoFar() : std::string();
}

long long PrivateRedis::clock() const {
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
    std::string score = owner == "nil" ? owner : command({"ZSCORE", keys.members, owner});
    if (score.empty() || score.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(score);
}

bool PrivateRedis::waitPast(long long moment) const {
    long long now = clock();
    for (int i = 0; i < 10 && now <= moment; ++i, now = clock()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(moment - now + 1));
    }
    return now > moment;
}

}  // namespace testing_support
