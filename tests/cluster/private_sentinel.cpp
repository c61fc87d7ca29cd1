/*
 * Writes a sentinel configuration from the options, starts the sentinel on it and waits for the
 * log line that says it monitors the primary. The constructor passes launch() as a callback, and
 * each call writes the file anew for the port then in use. logs() and log() read the process's
 * output, where the empty logfile setting sends the log.
 */
#include "tests/cluster/private_sentinel.hpp"

#include <fstream>

namespace testing_support {

PrivateSentinel::PrivateSentinel(SentinelOptions options) : options_(std::move(options)) {
    // The configuration file lives in the working directory, which it rewrites as it learns.
    if (process_.dir().empty()) {
        return;
    }
    ready_ = process_.launchOnOwnPort([this] { return launch(); }) == RedisProcess::Launch::ready;
}

RedisProcess::Launch PrivateSentinel::launch() {
    const std::string& dir = process_.dir();
    const std::string file = dir + "/sentinel.conf";
    const std::string& name = options_.masterName;
    // Truncating drops whatever an earlier launch left or the sentinel rewrote. The temporary
    // stream closes at the end of the statement, so the text is on file before the append below
    // and before the process reads it.
    std::ofstream(file, std::ios::trunc)
        << "port " << port() << "\nbind 127.0.0.1\ndaemonize no\nlogfile \"\"\ndir " << dir
        << "\nsentinel monitor " << name << " 127.0.0.1 " << options_.primaryPort << " "
        << options_.quorum << "\nsentinel down-after-milliseconds " << name << " "
        << options_.downAfter.count() << "\nsentinel failover-timeout " << name << " "
        << options_.failoverTimeout.count() << "\nsentinel parallel-syncs " << name << " 1\n";
    // Appended after the monitor line, because Sentinel accepts settings only for a master name
    // already declared.
    if (!options_.authPass.empty()) {
        std::ofstream(file, std::ios::app)
            << "sentinel auth-pass " << name << " " << options_.authPass << "\n";
    }
    // "+monitor" comes once the port listens and the primary is being watched.
    return process_.run(ROOMCHAT_REDIS_SENTINEL, {file}, "+monitor master " + name);
}

bool PrivateSentinel::logs(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_.logs(text, timeout);
}

std::string PrivateSentinel::log() const {
    return process_.log();
}

}  // namespace testing_support
