/*
 * Runs one child program at a time in a temporary directory and judges it by its output. A launch
 * callback gets up to five held ports, moving on only when the result is portTaken. A child that
 * failed to start stays in place, so its log is readable until kill(), the next run() or
 * destruction.
 */
#include "tests/cluster/redis_process.hpp"

#include <csignal>
#include <filesystem>

#include <unistd.h>

namespace testing_support {

RedisProcess::RedisProcess(const std::string& kind) {
    std::string dir = "/tmp/roomchat-" + kind + "-XXXXXX";
    if (::mkdtemp(dir.data()) != nullptr) {
        dir_ = dir;
    }
}

// Kills first, so the program cannot write into the directory during its removal.
RedisProcess::~RedisProcess() {
    kill();
    if (!dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);  // with whatever the program wrote there
    }
}

RedisProcess::Launch RedisProcess::launchOnOwnPort(const std::function<Launch()>& launch) {
    Launch launched = Launch::failed;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Replaces the port of the previous attempt; port_ must be set before launch() so the
        // callback can read it.
        ownPort_.emplace();
        port_ = ownPort_->port();
        launched = launch();
        if (launched != Launch::portTaken) {
            break;
        }
    }
    return launched;
}

RedisProcess::Launch RedisProcess::run(const std::string& program,
                                       const std::vector<std::string>& args,
                                       const std::string& readyText) {
    kill();
    process_ = std::make_unique<ChildProcess>(program, args, std::vector<std::string>{});
    if (process_->waitForOutput(readyText, std::chrono::seconds(20))) {
        return Launch::ready;
    }
    // Without the ready text, only the log tells a taken port from another failure.
    bool taken = process_->outputSoFar().find("Address already in use") != std::string::npos;
    return taken ? Launch::portTaken : Launch::failed;
}

void RedisProcess::kill() {
    if (process_) {
        ::kill(process_->pid(), SIGKILL);
        process_->finish();
        process_.reset();
    }
}

bool RedisProcess::logs(const std::string& text, std::chrono::milliseconds timeout) const {
    return process_ && process_->waitForOutput(text, timeout);
}

std::string RedisProcess::log() const {
    return process_ ? process_->outputSoFar() : std::string();
}

}  // namespace testing_support
