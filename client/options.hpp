// The command line: an address, or one of the options --help, -h and --version. An address
// never begins with "-", so any other first argument that does is an unknown option. Arguments
// after the first are ignored.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "client/platform/console_io.hpp"

namespace roomchat {

struct Invocation {
    enum class Action { askAddress, connect, help, version, unknownOption };
    Action action = Action::askAddress;
    std::string argument;  // the address, or the unknown option as given
};

// The arguments after the program name.
Invocation parseArguments(const std::vector<std::string_view>& arguments);

// The usage: synopsis, the dialogue in brief, the environment and the exit statuses, with the
// keys that end the input and the stops from outside of the given system.
std::string usageText(ConsoleSystem system);
// The usage of the system the client was built for.
std::string usageText();

// "roomchat X.Y.Z", the version of the build, with a final line feed.
std::string versionText();

}  // namespace roomchat
