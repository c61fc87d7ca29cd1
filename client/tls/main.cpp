// The entry point: the server address, the connection and its report, then room selection,
// username claim and the message relay, in that order. Exit status 0 when the run ends at the
// end of standard input, 1 when it ends on a failure, 2 for an unknown option.

#include <unistd.h>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "connection.hpp"
#include "console.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "relay.hpp"
#include "room.hpp"
#include "signals.hpp"
#include "username.hpp"

using namespace roomchat;

namespace {

// Also the status after the usage or version text, both of which end the run before any connection
// is tried.
constexpr int kExitEndOfInput = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void printError(std::string_view text) {
    writeAll(STDERR_FILENO, text);
}

// Closes the connection once on every way out of main after it was opened.
class CloseOnExit {
  public:
    explicit CloseOnExit(Connection& connection) : connection_(connection) {}
    ~CloseOnExit() { connection_.close(); }
    // A copy would close the same connection a second time when it is destroyed.
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    Connection& connection_;
};

}  // namespace

int main(int argc, char** argv) {
    watchSignals();  // first: every thread started later inherits the blocked signals
    initTls();
    StdinBytes input;

    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    Invocation invocation = parseArguments(arguments);
    switch (invocation.action) {
        case Invocation::Action::help:
            print(usageText());
            return kExitEndOfInput;
        case Invocation::Action::version:
            print(versionText());
            return kExitEndOfInput;
        case Invocation::Action::unknownOption:
            printError(join({"roomchat: unknown option: ", invocation.argument,
                             "\nTry 'roomchat --help' for more information.\n"}));
            return kExitUsage;
        case Invocation::Action::connect:
        case Invocation::Action::askAddress:
            break;
    }

    std::string address;
    if (invocation.action == Invocation::Action::connect) {
        address = invocation.argument;
        print(
            join({"System arguments specified, using first argument as address: ", address, "\n"}));
    } else {
        print("No arguments specified, what address we should connect?\n");
        // With "host 7\n" typed, `word` becomes "host", the space after it is consumed and "7\n"
        // stays unread for chooseRoom, which gets the same `input`.
        auto word = readWord(input);
        if (!word) {
            print(join({"Error occured while reading CMDIN: ", word.error(), "\n"}));
            return kExitFailure;
        }
        if (word->empty()) {
            print("Error: address must be specified\n");
            return kExitFailure;
        }
        address = std::move(*word);
    }

    print(join({"Trying to connect to ", address, "\n\n"}));
    // Starts false so that the certificate hint below appears only when connectToServer has set
    // it.
    bool untrustedIssuer = false;
    auto connection = connectToServer(address, &untrustedIssuer);
    if (!connection) {
        // The general message goes to standard output, the reason and the hints to standard error,
        // so redirecting one stream still leaves the other on the screen.
        print("Error while connecting to the server\n");
        printError(join({"roomchat: ", address, ": ", connection.error(), "\n"}));
        // An empty result means there is no bracketed form to suggest, and the hint is left out.
        if (std::string meant = bracketedIpv6(address); !meant.empty()) {
            printError(join({"roomchat: hint: an IPv6 address goes in brackets: ", meant, "\n"}));
        }
        if (untrustedIssuer) {
            printError(
                "roomchat: hint: no trusted authority signed the server's certificate; for a "
                "private CA, set SSL_CERT_FILE to its certificate (PEM)\n");
        }
        return kExitFailure;
    }
    // Declared after `connection`, so it is destroyed first and its reference is still valid while
    // close runs. The returns above need no closing because no connection was opened.
    CloseOnExit closer(**connection);
    // Stores a second shared_ptr, because a signal ends the process without running destructors
    // and so never reaches `closer`. Shared ownership also keeps the object alive for the signal
    // thread once main's own pointer is gone.
    closeOnSignal(*connection);

    print(join({"Connected successfully;\nremote address: ", (*connection)->remoteAddress(),
                "\nlocal  address: ", (*connection)->localAddress(), "\n\n"}));
    print(join({"Using protocol version ", std::to_string(kProtocolVersion), "\n"}));

    if (!chooseRoom(**connection, input)) {
        return kExitFailure;
    }
    if (!claimUsername(**connection, input)) {
        return kExitFailure;
    }
    // The status is settled before `closer` runs, so closing the connection cannot change it.
    return runRelay(*connection) ? kExitEndOfInput : kExitFailure;
}
