// roomchat-server: a chat server for the roomchat client. SIGINT and SIGTERM stop it cleanly;
// SIGHUP reloads its certificate and key.

#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "server/chat_server.hpp"
#include "server/options.hpp"
#include "shared/address.hpp"
#include "shared/platform/posix/descriptor.hpp"

using namespace roomchat::server;
using roomchat::writeAll;

int main(int argc, char** argv) {
    auto options = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        writeAll(STDERR_FILENO, "roomchat-server: " + options.error() +
                                    "\nTry 'roomchat-server --help' for more information.\n");
        return 2;
    }
    if (options->help) {
        writeAll(STDOUT_FILENO, usage());
        return 0;
    }
    if (options->version) {
        writeAll(STDOUT_FILENO, versionText());
        return 0;
    }
    // A write to a peer that is gone must not end the server; sockets use MSG_NOSIGNAL, and
    // this covers a closed log pipe too.
    std::signal(SIGPIPE, SIG_IGN);
    // Every member is a descriptor: take all the descriptors the hard limit allows.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }

    auto server = ChatServer::create(*options);
    if (!server) {
        writeAll(STDERR_FILENO, "roomchat-server: " + server.error() + "\n");
        std::string meant = roomchat::bracketedIpv6(options->listen);
        if (!meant.empty() && !roomchat::splitAddress(options->listen, roomchat::PortUse::listen)) {
            writeAll(STDERR_FILENO,
                     "roomchat-server: hint: an IPv6 address goes in brackets: " + meant + "\n");
        }
        return 2;
    }
    return (*server)->run();
}
