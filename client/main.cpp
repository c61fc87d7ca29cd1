// The entry point: the server address, the connection and its report, then room selection,
// username claim and the message relay, in that order. Exit status 0 when the run ends at the
// end of standard input, 1 when it ends on a failure, 2 for an unknown option.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/connection.hpp"
#include "client/console.hpp"
#include "client/line_editor.hpp"
#include "client/options.hpp"
#include "client/platform/console_io.hpp"
#include "client/platform/trust_store.hpp"
#include "client/protocol.hpp"
#include "client/relay.hpp"
#include "client/room.hpp"
#include "client/signal_exit.hpp"
#include "client/terminal.hpp"
#include "client/username.hpp"
#include "shared/address.hpp"
#include "shared/escape.hpp"
#include "shared/tls.hpp"

using namespace roomchat;

namespace {

constexpr int kExitEndOfInput = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Closes the connection once on every way out of main after it was opened.
class CloseOnExit {
  public:
    explicit CloseOnExit(Connection& connection) : connection_(connection) {}
    ~CloseOnExit() { connection_.close(); }
    CloseOnExit(const CloseOnExit&) = delete;
    CloseOnExit& operator=(const CloseOnExit&) = delete;

  private:
    Connection& connection_;
};

// Gives the terminal back on every way out of main, should the editor still run.
class StopEditorOnExit {
  public:
    StopEditorOnExit() = default;
    ~StopEditorOnExit() { stopEditor(); }
    StopEditorOnExit(const StopEditorOnExit&) = delete;
    StopEditorOnExit& operator=(const StopEditorOnExit&) = delete;
};

// In a terminal the set-up reads whole lines, and the words left on the username's line are not
// sent: they were typed as part of an answer, not as a message.
void reportIgnoredWords(std::string_view leftover) {
    auto first = leftover.find_first_not_of(" \t\r\v\f");
    if (first == std::string_view::npos) {
        return;
    }
    leftover = leftover.substr(first, leftover.find_last_not_of(" \t\r\v\f") - first + 1);
    printError(join({"roomchat: ignored after the username: ", quote(leftover), "\n"}));
}

}  // namespace

int main(int argc, char** argv) {
    watchSignals();  // first: every thread started later inherits the blocked signals
    prepareStandardStreams();
    initTls();
    StopEditorOnExit stopEditorOnExit;
    StdinBytes piped;
    TerminalLines typed;
    ByteSource& input = inTerminal() ? static_cast<ByteSource&>(typed) : piped;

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

    // Checked once: OpenSSL passes over a file it cannot use without a word, and the verify would
    // then fail only with the general hint below.
    if (auto file = certificateFileVariable(); file) {
        if (auto usable = checkCertificateFile(*file); !usable) {
            printError(
                join({"roomchat: SSL_CERT_FILE names ", *file, ", which ", usable.error(), "\n"}));
        }
    }

    // From here on keys typed ahead wait for the editor, rather than being echoed by the terminal
    // now and drawn again by the editor at the question they answer.
    if (editorWanted()) {
        static_cast<void>(startEditor(EditorUse::setUp));  // a failure shows at the first question
    }

    std::string address;
    if (invocation.action == Invocation::Action::connect) {
        address = invocation.argument;
        print(
            join({"System arguments specified, using first argument as address: ", address, "\n"}));
    } else {
        ask(input, "No arguments specified, what address we should connect?\n");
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
    bool untrustedIssuer = false;
    auto connection = connectToServer(address, &untrustedIssuer);
    if (!connection) {
        print("Error while connecting to the server\n");
        printError(join({"roomchat: ", address, ": ", connection.error(), "\n"}));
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
    CloseOnExit closer(**connection);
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
    if (inTerminal()) {
        reportIgnoredWords(typed.leftover());
    }
    return runRelay(*connection) ? kExitEndOfInput : kExitFailure;
}
