#include "tests/cluster/private_sentinel.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace testing_support {

PrivateSentinel::PrivateSentinel(SentinelOptions options) : options_(std::move(options)) {
    char dir[] = "/tmp/roomchat-sentinel-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        return;
    }
    dir_ = dir;
    // As for PrivateRedis: the port is held, and a sentinel (which sets SO_REUSEADDR) that
    // finds it taken all the same gets another one. Bounded to 5 ports.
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

PrivateSentinel::~PrivateSentinel() {
    if (server_) {
        ::kill(server_->pid(), SIGKILL);
        server_->finish();
    }
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);  // the file and whatever its rewrites left
    }
}

PrivateSentinel::Launch PrivateSentinel::launch() {
    if (server_) {
        ::kill(server_->pid(), SIGKILL);
        server_->finish();
        server_.reset();
    }
    const std::string file = dir_ + "/sentinel.conf";
    const std::string& name = options_.masterName;
    std::ofstream(file, std::ios::trunc)
        << "port " << port_ << "\nbind 127.0.0.1\ndaemonize no\nlogfile \"\"\ndir " << dir_
        << "\nsentinel monitor " << name << " 127.0.0.1 " << options_.primaryPort << " "
        << options_.quorum << "\nsentinel down-after-milliseconds " << name << " "
        << options_.downAfter.count() << "\nsentinel failover-timeout " << name << " "
        << options_.failoverTimeout.count() << "\nsentinel parallel-syncs " << name << " 1\n";
    if (!options_.authPass.empty()) {
        std::ofstream(file, std::ios::app)
            << "sentinel auth-pass " << name << " " << options_.authPass << "\n";
    }
    server_ = std::make_unique<ChildProcess>(
        ROOMCHAT_REDIS_SENTINEL, std::vector<std::string>{file}, std::vector<std::string>{});
    // "+monitor" comes once the port listens and the primary is being watched.
    if (server_->waitForOutput("+monitor master " + name, std::chrono::seconds(20))) {
        return Launch::ready;
    }
    bool taken = server_->outputSoFar().find("Address already in use") != std::string::npos;
    return taken ? Launch::portTaken : Launch::failed;
}

bool PrivateSentinel::logs(const std::string& text, std::chrono::milliseconds timeout) const {
    return server_ && server_->waitForOutput(text, timeout);
}

std::string PrivateSentinel::log() const {
    return server_ ? server_->outputSoFar() : std::string();
}

}  // namespace testing_support
