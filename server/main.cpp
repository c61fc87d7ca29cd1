// roomchat-server: a chat server for the roomchat client, for trying it on one machine and for
// the tests. SIGINT and SIGTERM stop it cleanly.

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "chat_server.hpp"
#include "io.hpp"
#include "options.hpp"
#include "server_log.hpp"

using namespace roomchat::server;
using roomchat::writeAll;

int main(int argc, char** argv) {
    auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        writeAll(STDERR_FILENO, "roomchat-server: " + options.error() + "\n" + usage());
        return 2;
    }
    if (options->help) {
        writeAll(STDOUT_FILENO, usage());
        return 0;
    }

    // Every thread leaves SIGINT and SIGTERM to the main thread, which waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    auto server = ChatServer::create(*options);
    if (!server) {
        writeAll(STDERR_FILENO, "roomchat-server: " + server.error() + "\n");
        return 2;
    }
    // Member threads are detached and may still be inside the server while the process ends,
    // so the server is never destroyed: it lasts as long as the process.
    static ChatServer* const running = server->release();
    std::thread acceptor([] { running->run(); });

    int received = 0;
    sigwait(&stopSignals, &received);
    logLine({"stopping on signal ", std::to_string(received)});
    running->stop();
    acceptor.join();
    return 0;
}
