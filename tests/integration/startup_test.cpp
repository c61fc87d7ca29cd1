// The start of a run: where the address comes from, the connection report, and every way the
// connection can fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "client/options.hpp"
#include "tests/support/client_process.hpp"
#include "tests/support/loopback.hpp"
#include "tests/support/scripted_server.hpp"

using namespace testing_support;
using namespace testing_support::steps;

namespace {

// Used to fill placeholders that can only be known once a server is up: with port 40123,
// "localhost:{sport}" becomes "localhost:40123". `from` must not be empty, since an empty string
// is found at every position and the loop would not end. Text without the placeholder comes back
// unchanged, so callers can run it over every argument.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    // The search goes on behind the inserted text, so a replacement that itself contains `from` is
    // not expanded again.
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// Expected only when the address came from the command line; runs that take it from standard input
// start with kAskAddress instead.
std::string argumentLine(const std::string& address) {
    return "System arguments specified, using first argument as address: " + address + "\n";
}

const std::string kAskAddress = "No arguments specified, what address we should connect?\n";
// The question ends without a line feed, so when the input is already at its end the error follows
// on the same line. The words differ from those at the address prompt ("Error occured while
// reading"), so the two cannot share a constant.
const std::string kRoomQuestionEof =
    "Do you know your room? (y/N): Error while reading CMDIN: EOF\n";

// ---- Runs that connect ---------------------------------------------------------------------

struct StartCase {
    // Becomes the last part of the test's name, so it must be unique in the suite and hold only
    // letters, digits and underscores.
    const char* name;
    bool ipv6;
    // An empty list makes the client ask for the address, which then has to be in `input`.
    std::vector<std::string> args;  // "{addr}" is the server's "127.0.0.1:PORT" ("[::1]:PORT"),
                                    // "{sport}" its port
    std::string input;
    std::string expected;    // with "{addr}" as above; the report's ports read "{port}"
    // Empty for the cases that give an IP literal, as SNI carries host names only; "localhost" for
    // the case that connects by name.
    std::string serverName;  // the SNI the server must see
};

class StartTest : public ::testing::TestWithParam<StartCase> {};

// The server offers a handshake and nothing more, and the input runs out at the room question or
// just after it. That ends each run without any room dialogue, so the output can be compared
// whole.
TEST_P(StartTest, ConnectsAndReports) {
    const StartCase& c = GetParam();
    ScriptedServer server({handshake()}, {.ipv6 = c.ipv6});
    // Filled in here and not in the case table, because the port exists only once the server does.
    // The same function serves arguments, input and expected output, so all three name the same
    // port.
    auto fill = [&](const std::string& text) {
        return replaceAll(replaceAll(text, "{addr}", server.address()), "{sport}",
                          std::to_string(server.port()));
    };
    std::vector<std::string> args;
    for (const auto& a : c.args) {
        args.push_back(fill(a));
    }
    Outcome run = runClient(args, fill(c.input));
    // What the server saw is read only after its script has ended; the checks below depend on this
    // order.
    server.finish();

    // Only the client's output is masked. The expected text already has "{port}" in the connection
    // report, while fill() puts the real port wherever the address itself is shown.
    EXPECT_EQ(maskPorts(run.out), fill(c.expected));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);  // every case here ends on a failure message after the report
    EXPECT_TRUE(server.sawCloseNotify());
    // No application data may go out before a room is settled, not even in the case that answers
    // "y" and then meets the end of input at the room ID.
    EXPECT_EQ(server.received(), "");
    EXPECT_EQ(server.serverName(), c.serverName);
    EXPECT_TRUE(server.problems().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTest,
    ::testing::Values(
        StartCase{
            "ArgumentAddress",
            false,
            {"{addr}"},
            "",
            argumentLine("{addr}") + connectedReport("{addr}", "127.0.0.1") + kRoomQuestionEof,
            ""},
        StartCase{
            "FurtherArgumentsIgnored",
            false,
            {"{addr}", "extra"},
            "",
            argumentLine("{addr}") + connectedReport("{addr}", "127.0.0.1") + kRoomQuestionEof,
            ""},
        StartCase{"HostNameIsSentAndVerified",
                  false,
                  {"localhost:{sport}"},
                  "",
                  argumentLine("localhost:{sport}") +
                      connectedReport("localhost:{sport}", "127.0.0.1") + kRoomQuestionEof,
                  "localhost"},
        StartCase{"Ipv6Literal",
                  true,
                  {"{addr}"},
                  "",
                  argumentLine("{addr}") + connectedReport("{addr}", "[::1]") + kRoomQuestionEof,
                  ""},
        StartCase{"PromptAddress",
                  false,
                  {},
                  "{addr}\n",
                  kAskAddress + connectedReport("{addr}", "127.0.0.1") + kRoomQuestionEof,
                  ""},
        // The blank after the address is consumed; "y" answers the room question at once.
        StartCase{"PromptLineLeavesNextWordForRoomQuestion",
                  false,
                  {},
                  "   {addr} y",
                  kAskAddress + connectedReport("{addr}", "127.0.0.1") +
                      "Do you know your room? (y/N): Enter your room id: "
                      "Error while reading CMDIN: EOF\n",
                  ""}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Start, EmptyInputAtAddressPrompt) {
    Outcome run = runClient({}, "");
    EXPECT_EQ(run.out, kAskAddress + "Error occured while reading CMDIN: EOF\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exitCode, 1);
}

// Blank lines are skipped in the search for a word, so this ends like empty input. It is not taken
// as an empty address, which would fail with "missing port in address" as the EmptyAddress case
// below does.
TEST(Start, OnlyBlankLinesAtAddressPrompt) {
    Outcome run = runClient({}, "\n \n\t\n");
    EXPECT_EQ(run.out, kAskAddress + "Error occured while reading CMDIN: EOF\n");
    EXPECT_EQ(run.exitCode, 1);
}

// ---- Options ---------------------------------------------------------------------------------

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exitCode;
};

// The usage of the system whose client is under test.
std::string clientUsage() {
    // Asked at run time, since the same test binary can be pointed at either client. The help
    // cases thus check that the client prints usageText() unchanged; what that text has to contain
    // is checked by UsageNamesWhatANewcomerNeeds.
    return roomchat::usageText(clientOnWindows() ? roomchat::ConsoleSystem::windows
                                                 : roomchat::ConsoleSystem::posix);
}

const std::string kTryHelp = "Try 'roomchat --help' for more information.\n";

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

// An option never connects and never reads standard input.
TEST_P(OptionTest, AnswersWithoutConnecting) {
    const OptionCase& c = GetParam();
    // The input holds a usable address on purpose: a client that fell through to the prompt would
    // print the question and try to connect, and the exact comparison of its output would fail.
    Outcome run = runClient(c.args, "localhost:1\n");
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.exitCode, c.exitCode);
}

// The exit status tells the outcomes apart: 0 for help and version, 2 for an option not known, 1
// for a failed connection. Only the first argument decides. "-h" wins although an address follows,
// while "--help" after an address does nothing; the bad port in that last case makes the run end
// without needing a server.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTest,
    ::testing::Values(
        OptionCase{"Help", {"--help"}, clientUsage(), "", 0},
        OptionCase{"ShortHelp", {"-h", "localhost:1"}, clientUsage(), "", 0},
        OptionCase{"Version", {"--version"}, "roomchat " ROOMCHAT_EXPECTED_VERSION "\n", "", 0},
        OptionCase{"UnknownLongOption",
                   {"--verbose"},
                   "",
                   "roomchat: unknown option: --verbose\n" + kTryHelp,
                   2},
        OptionCase{"UnknownShortOption",
                   {"-x", "localhost:1"},
                   "",
                   "roomchat: unknown option: -x\n" + kTryHelp,
                   2},
        OptionCase{"LoneDash", {"-"}, "", "roomchat: unknown option: -\n" + kTryHelp, 2},
        OptionCase{
            "OptionAfterTheAddressIsIgnored",
            {"127.0.0.1:bad", "--help"},
            argumentLine("127.0.0.1:bad") +
                "Trying to connect to 127.0.0.1:bad\n\nError while connecting to the server\n",
            "roomchat: 127.0.0.1:bad: the port must be a number from 1 to 65535\n",
            1}),
    [](const auto& p) { return std::string(p.param.name); });

// Calls usageText() directly for both systems, so each text is checked whichever client is under
// test and no process is started.
TEST(Options, UsageNamesWhatANewcomerNeeds) {
    struct System {
        roomchat::ConsoleSystem system;
        std::vector<std::string> named;     // its own keys and stops
        // Guards against one system's keys or statuses slipping into the other's text: 129 belongs
        // to the Windows text only, 143 to the POSIX one.
        std::vector<std::string> notNamed;  // the other system's
    };
    for (const System& s :
         {System{roomchat::ConsoleSystem::posix,
                 {"(Ctrl-D)", "  130  ended by SIGINT (Ctrl-C)", "143  ended by SIGTERM"},
                 {"Ctrl-Z", "129"}},
          System{roomchat::ConsoleSystem::windows,
                 {"Ctrl-Z or Ctrl-D on an empty line", "  129  the console was closed",
                  "130  ended by Ctrl-C or Ctrl-Break"},
                 {"SIGTERM", "SIGINT", "143"}}}) {
        const std::string usage = roomchat::usageText(s.system);
        EXPECT_TRUE(usage.starts_with("usage: roomchat [host:port]\n"));
        // The blanks around 0, 1 and 2 are part of the search, so that the digit is found as an
        // exit status of its own and not inside a number such as 130.
        for (const char* part : {"Do you know your room?", "Enter your new username",
                                 "SSL_CERT_FILE", "Exit status:", "  0 ", "  1 ", "  2 "}) {
            EXPECT_NE(usage.find(part), std::string::npos) << part;
        }
        for (const std::string& part : s.named) {
            EXPECT_NE(usage.find(part), std::string::npos) << part;
        }
        for (const std::string& part : s.notNamed) {
            EXPECT_EQ(usage.find(part), std::string::npos) << part;
        }
    }
    // Pins the default argument: a call without a system means POSIX.
    EXPECT_EQ(roomchat::usageText(), roomchat::usageText(roomchat::ConsoleSystem::posix));
}

// The harness itself: a child that has stopped reading its input (here it closes it at once, as
// a client that fails to connect ends without reading) must not end this process by SIGPIPE.
TEST(Harness, WritingToAChildThatClosedItsInputIsHarmless) {
    ChildProcess child("/bin/sh", {"-c", "exec 0<&-; echo closed"}, {});
    // The wait makes the test mean something. The shell prints only after closing its input, so
    // the write below is sure to find no reader; written earlier, the bytes could simply sit in
    // the pipe.
    ASSERT_TRUE(child.waitForOutput("closed\n"));
    child.write("y\n");
    Outcome end = child.finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.signal, 0);
}

// ---- Runs that fail to connect -------------------------------------------------------------

enum class Peer {
    // No server is started: the address is malformed, does not resolve, or has nobody listening.
    none,
    otherHostCert,
    expiredCert,
    selfSignedCert,
    cnOnlyCert,
    untrustedCert,
    manyNamesCert,
    plainText,
    closeAtOnce,
    resetAtOnce,
    // This and closeAfterHello first read what the client sends, so the connection breaks in the
    // middle of the handshake; the two AtOnce values break it before the server has read anything.
    resetAfterHello,
    closeAfterHello
};

struct FailCase {
    const char* name;
    Peer peer;
    std::string address;  // "{addr}" and "{sport}" as above, "{closed}" a port with no listener
    // Compared to the last byte, so it includes the final line feed and any hint lines that
    // follow.
    std::string reason;   // standard error after "roomchat: ADDRESS: "
    bool systemReason = false;  // the words are the system's own (checked on Linux only)
};

// Expected where no trusted issuer is found: the self-signed and untrusted certificates, and the
// SSL_CERT_FILE cases further down. An expired certificate or one for another name gets no hint,
// as a CA file would not help there.
const std::string kTrustHint =
    "roomchat: hint: no trusted authority signed the server's certificate; for a private CA, "
    "set SSL_CERT_FILE to its certificate (PEM)\n";

class ConnectFailureTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(ConnectFailureTest, ReportsTheFailureAndItsReason) {
    const FailCase& c = GetParam();
    const TestPki& pki = TestPki::get();
    std::vector<Step> script;
    // Stays null for the peers whose script has no handshake step, as they never present a
    // certificate.
    const CertFiles* cert = nullptr;
    switch (c.peer) {
        case Peer::none:
            break;
        case Peer::otherHostCert:
            cert = &pki.otherHost;
            script = {handshake()};
            break;
        case Peer::expiredCert:
            cert = &pki.expired;
            script = {handshake()};
            break;
        case Peer::selfSignedCert:
            cert = &pki.selfSigned;
            script = {handshake()};
            break;
        case Peer::cnOnlyCert:
            cert = &pki.cnOnly;
            script = {handshake()};
            break;
        case Peer::untrustedCert:
            cert = &pki.untrusted;
            script = {handshake()};
            break;
        case Peer::manyNamesCert:
            cert = &pki.manyNames;
            script = {handshake()};
            break;
        case Peer::plainText:
            // The client reads the reply as a TLS record header: "H" stands where the record type
            // belongs and "TT" (0x54 0x54) where the version does, which gives OpenSSL's "wrong
            // version number".
            script = {rawRead(), rawSend("HTTP/1.0 400 Bad Request\r\n\r\n"), hangUp()};
            break;
        case Peer::closeAtOnce:
            script = {hangUp()};
            break;
        case Peer::resetAtOnce:
            script = {reset()};
            break;
        case Peer::resetAfterHello:
            script = {rawRead(), reset()};
            break;
        case Peer::closeAfterHello:
            script = {rawRead(), hangUp()};
            break;
    }
    // Empty for Peer::none, so the checks on the server at the end are skipped for those cases.
    std::optional<ScriptedServer> server;
    std::string address = c.address;
    if (c.peer != Peer::none) {
        server.emplace(script, ScriptedServer::Options{.cert = cert});
        address = replaceAll(replaceAll(address, "{addr}", server->address()), "{sport}",
                             std::to_string(server->port()));
    }
    const ClosedPort closed;  // held until the client has run
    address = replaceAll(address, "{closed}", closed.text());

    Outcome run = runClient({address}, "y\n");
    // Standard output is the same for every failure, even for an address that cannot be parsed;
    // only standard error tells the reasons apart.
    EXPECT_EQ(run.out, argumentLine(address) + "Trying to connect to " + address +
                           "\n\nError while connecting to the server\n");
    if (c.systemReason && clientOnWindows()) {
        // Windows' own words (wine's differ from Windows'): one line with a reason in it.
        const std::string start = "roomchat: " + address + ": ";
        EXPECT_TRUE(run.err.starts_with(start) && run.err.size() > start.size() + 1 &&
                    run.err.find('\n') == run.err.size() - 1)
            << run.err;
    } else {
        EXPECT_EQ(run.err, "roomchat: " + address + ": " + c.reason);
    }
    EXPECT_EQ(run.exitCode, 1);
    if (server) {
        server->finish();
        // Nothing of the chat may reach a server that failed verification. Bytes taken by
        // rawRead() do not count as received, since the cases using it expect an empty string here
        // too.
        EXPECT_EQ(server->received(), "");
    }
}

// A certificate for the wrong host is tried by name and by address because the client words the
// two differently: "hostname mismatch" and "IP address mismatch". The flag `true` marks reasons
// that come from the resolver or the kernel; the others are the client's or OpenSSL's and must
// match on both systems. In CertificateWithManyNames four names are shown and "2 more" counted,
// six in all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectFailureTest,
    ::testing::Values(
        FailCase{"NoPort", Peer::none, "localhost", "missing port in address\n"},
        FailCase{"EmptyAddress", Peer::none, "", "missing port in address\n"},
        FailCase{"NoHost", Peer::none, ":443", "missing host in address\n"},
        FailCase{"Ipv6WithoutPort", Peer::none, "[::1]", "missing port in address\n"},
        FailCase{"Ipv6WithoutBrackets", Peer::none, "::1:7443",
                 "too many colons in address\n"
                 "roomchat: hint: an IPv6 address goes in brackets: [::1]:7443\n"},
        FailCase{"PortPast65535", Peer::none, "localhost:99999",
                 "the port must be a number from 1 to 65535\n"},
        FailCase{"PortZero", Peer::none, "localhost:0",
                 "the port must be a number from 1 to 65535\n"},
        FailCase{"PortNotANumber", Peer::none, "localhost:abc",
                 "the port must be a number from 1 to 65535\n"},
        FailCase{"PortWithSign", Peer::none, "127.0.0.1:+443",
                 "the port must be a number from 1 to 65535\n"},
        FailCase{"UnresolvableHost", Peer::none, "no-such-host.invalid:443",
                 "Name or service not known\n", true},
        FailCase{"NothingListening", Peer::none, "127.0.0.1:{closed}", "Connection refused\n",
                 true},
        FailCase{"CertificateForAnotherHost", Peer::otherHostCert, "localhost:{sport}",
                 "certificate verify failed: hostname mismatch: the certificate is for "
                 "other.example\n"},
        FailCase{"CertificateWithoutTheAddress", Peer::otherHostCert, "{addr}",
                 "certificate verify failed: IP address mismatch: the certificate is for "
                 "other.example\n"},
        // The server's names are its own bytes: escaped, and only the first four.
        FailCase{"CertificateWithManyNames", Peer::manyNamesCert, "localhost:{sport}",
                 "certificate verify failed: hostname mismatch: the certificate is for "
                 "chat.example, 192.0.2.7, \"bad\\x1b[2Jname.example\", 2001:db8::7 and 2 "
                 "more\n"},
        FailCase{"ExpiredCertificate", Peer::expiredCert, "localhost:{sport}",
                 "certificate verify failed: certificate has expired\n"},
        FailCase{"SelfSignedCertificate", Peer::selfSignedCert, "localhost:{sport}",
                 "certificate verify failed: self-signed certificate\n" + kTrustHint},
        FailCase{
            "UntrustedIssuer", Peer::untrustedCert, "localhost:{sport}",
            "certificate verify failed: unable to get local issuer certificate\n" + kTrustHint},
        FailCase{"HostOnlyInTheSubjectCommonName", Peer::cnOnlyCert, "localhost:{sport}",
                 "certificate verify failed: hostname mismatch: the certificate has no "
                 "subjectAltName\n"},
        FailCase{"PlainTextServer", Peer::plainText, "{addr}", "wrong version number\n"},
        FailCase{"ClosedBeforeHandshake", Peer::closeAtOnce, "{addr}",
                 "unexpected eof while reading\n"},
        FailCase{"ResetBeforeHandshake", Peer::resetAtOnce, "{addr}", "Connection reset by peer\n",
                 true},
        FailCase{"ResetDuringHandshake", Peer::resetAfterHello, "{addr}",
                 "Connection reset by peer\n", true},
        FailCase{"ClosedDuringHandshake", Peer::closeAfterHello, "{addr}",
                 "unexpected eof while reading\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- SSL_CERT_FILE that gives nothing to trust ----------------------------------------------

struct CertFileCase {
    const char* name;
    std::string contents;  // written to the file; "(none)": no file at all
    std::string why;       // after "which "; on Windows the reason's words are Windows' own
};

class CertFileTest : public ::testing::TestWithParam<CertFileCase> {};

// OpenSSL passes over such a file without a word and the verify fails as if none were named:
// the client says what is wrong with the file, once, then fails to connect as before. Standard
// output is as always.
TEST_P(CertFileTest, IsReportedWithItsPathAndWhy) {
    const CertFileCase& c = GetParam();
    // Must be a writable array: mkdtemp puts the name it chose in place of the X's.
    char dir[] = "/tmp/roomchat-certfile-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/ca.pem";
    // Empty contents still create a file, so "Empty" and "Missing" are different cases; only the
    // marker leaves the path without one.
    if (c.contents != "(none)") {
        // The temporary stream is closed at the end of this statement, so the contents are on file
        // before the client starts.
        std::ofstream(file, std::ios::binary) << c.contents;
    }
    // The same server that StartTest connects to with success, so the failure here comes from the
    // trust file alone.
    ScriptedServer server({handshake()});
    const std::string address = "localhost:" + std::to_string(server.port());
    ChildProcess child(clientBinary(), {address}, {"SSL_CERT_FILE=" + file});
    Outcome run = child.finish();
    server.finish();
    // Both sides have ended by now, and the checks below use the path only as text.
    std::filesystem::remove_all(dir);

    EXPECT_EQ(run.out, argumentLine(address) + "Trying to connect to " + address +
                           "\n\nError while connecting to the server\n");
    const std::string named = "roomchat: SSL_CERT_FILE names " + file + ", which ";
    const std::string connectFailure =
        "roomchat: " + address +
        ": certificate verify failed: unable to get local issuer certificate\n" + kTrustHint;
    // Only the Missing case is loosened on Windows, and only in the system's words between the
    // fixed start and the fixed end. "holds no certificate (PEM)" is the client's own wording and
    // is compared exactly everywhere.
    if (clientOnWindows() && c.why.starts_with("cannot be read: ")) {
        EXPECT_TRUE(run.err.starts_with(named + "cannot be read: ")) << run.err;
        EXPECT_TRUE(run.err.ends_with(connectFailure)) << run.err;
    } else {
        // Comparing the whole text also fixes the order and the count: the complaint about the
        // file comes first and once, then the connection failure with its hint.
        EXPECT_EQ(run.err, named + c.why + "\n" + connectFailure);
    }
    EXPECT_EQ(run.exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CertFileTest,
    ::testing::Values(CertFileCase{"Missing", "(none)",
                                   "cannot be read: No such file or directory"},
                      CertFileCase{"Empty", "", "holds no certificate (PEM)"},
                      CertFileCase{"NotPem", "not a certificate\n", "holds no certificate (PEM)"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
