/*
 * Turns the argument list into an Invocation, which decides what main does next, and builds the
 * texts main prints for help and version. Nothing here prints or reports an error: an unknown
 * option is just another action, and each text is returned as a string. The usage is one text for
 * both systems, with two passages picked by the ConsoleSystem it is given.
 */
#include "client/options.hpp"

#ifndef ROOMCHAT_VERSION
#error "ROOMCHAT_VERSION comes from the project() version in CMakeLists.txt"
#endif

namespace roomchat {

Invocation parseArguments(const std::vector<std::string_view>& arguments) {
    if (arguments.empty()) {
        return {Invocation::Action::askAddress, {}};
    }
    std::string_view first = arguments.front();
    if (first == "--help" || first == "-h") {
        return {Invocation::Action::help, {}};
    }
    if (first == "--version") {
        return {Invocation::Action::version, {}};
    }
    // Stands after the exact comparisons, since "--help" begins with a dash too and would
    // otherwise end here. A lone "-" counts as an unknown option.
    if (first.starts_with("-")) {
        return {Invocation::Action::unknownOption, std::string(first)};
    }
    return {Invocation::Action::connect, std::string(first)};
}

std::string usageText() {
    return usageText(consoleSystem());
}

std::string usageText(ConsoleSystem system) {
    const bool windows = system == ConsoleSystem::windows;
    // The leading std::string makes each + a string concatenation, as two literals cannot be
    // added. The choices by system need their parentheses because ?: binds more loosely than +.
    return std::string("usage: roomchat [host:port]\n") +
           "       roomchat --help | -h | --version\n"
           "\n"
           "Connects to a room chat server over TLS 1.2 or newer and verifies its certificate\n"
           "for the host. Without an address, asks for one (an IPv6 address goes in brackets:\n"
           "[::1]:7443). Then:\n"
           "  Do you know your room? (y/N)  y: enter the room's 128-symbol ID; anything else\n"
           "                                makes a new ID to pass on to the others\n"
           "  Enter your new username       asked again while the name is taken\n"
           "Answers are words: \"y ID alice\" on one line answers all three. From then on each\n"
           "typed line goes to the room, and what the room sends is shown as \"Roommate: \"\n"
           "lines. The chat ends at the end of input" +
           (windows ? ": Ctrl-Z or Ctrl-D on an empty line.\n" : " (Ctrl-D).\n") +
           "\n"
           "Environment:\n"
           "  SSL_CERT_FILE  a CA certificate (PEM) to trust instead of the system's roots,\n"
           "                 for a server whose certificate comes from a private CA\n"
           "\n"
           "Exit status:\n"
           "  0    the chat ended at the end of input; --help, --version\n"
           "  1    a failure: no connection, a failed set-up step, an input read error\n"
           "  2    an unknown option\n" +
           (windows ? "  129  the console was closed;  130  ended by Ctrl-C or Ctrl-Break\n"
                    : "  130  ended by SIGINT (Ctrl-C);  143  ended by SIGTERM\n");
}

std::string versionText() {
    // ROOMCHAT_VERSION has to expand to a string literal, quotes included, for this to compile.
    return std::string("roomchat ") + ROOMCHAT_VERSION + "\n";
}

}  // namespace roomchat
