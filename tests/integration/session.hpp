// A whole client run against the scripted server: the cases of the set-up dialogue and of the
// relay are written as data of this shape.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/client_process.hpp"
#include "tests/support/scripted_server.hpp"

namespace testing_support {

// Every session here uses this room ID (tests name it R).
inline constexpr std::size_t kRoomIdSize = 128;

struct SessionCase {
    const char* name;
    std::string input;         // written at once
    std::vector<Step> script;  // what the server does after the handshake
    std::string expected;      // the output after the connection report
    int exitCode;
    std::optional<std::string> received;  // all bytes the server must have received
    std::string waitFor = {};  // output to wait for before writing laterInput and ending input
    std::string laterInput = {};
    // The client's TLS records after the room ID and the username, when they are checked.
    std::vector<std::string> messages = {};
    // Wait for the server's script to end before writing laterInput, so that what the server
    // did has reached the client before it acts on the input (a reset step ends only once the
    // client's end has seen it).
    bool afterServerDone = false;
    // Cases whose input ends lines with CRLF: on Windows the CR belongs to the line end.
    enum class Platform { any, linux, windows } only = Platform::any;
    // Standard error: the hints, or nothing.
    std::string expectedError = {};
};

// The hints a set-up gives on standard error.
inline const std::string kNameRefusedHint =
    "roomchat: hint: the server refused the name: it may be taken, too long, or look like a name "
    "that is already in the room\n";
inline const std::string kSetUpEndedHint =
    "roomchat: hint: the server ended the connection during the set-up; it may be busy (its "
    "cluster unavailable, or too many connecting at once): a later try may work\n";

inline SessionCase withError(SessionCase c, std::string error) {
    c.expectedError = std::move(error);
    return c;
}

// Why a case does not run against this client (it is written for the other platform's), or
// empty.
inline std::string otherPlatformCase(const SessionCase& c) {
    if (c.only == SessionCase::Platform::linux && clientOnWindows()) {
        return "on Windows a CR before the line feed belongs to the line end";
    }
    if (c.only == SessionCase::Platform::windows && !clientOnWindows()) {
        return "a case of the Windows client";
    }
    return {};
}

inline std::string nameOf(const ::testing::TestParamInfo<SessionCase>& info) {
    return info.param.name;
}

struct SessionRun {
    std::string address;
    Outcome outcome;
    std::string received;
    std::vector<std::string> pieces;
    bool sawCloseNotify = false;
    std::vector<std::string> problems;
};

inline SessionRun runSession(const SessionCase& c) {
    std::vector<Step> script{steps::handshake()};
    script.insert(script.end(), c.script.begin(), c.script.end());
    ScriptedServer server(script);
    ChildProcess child(clientBinary(), {server.address()}, {TestPki::get().certFileEnv()});
    child.write(c.input);
    if (!c.waitFor.empty()) {
        // Up to a reason in the system's words, which differ on Windows.
        std::string waitFor = maskSystemReasons(c.waitFor);
        waitFor.resize(std::min(waitFor.size(), waitFor.find("{reason}")));
        EXPECT_TRUE(child.waitForOutput(waitFor)) << child.outputSoFar();
        if (c.afterServerDone) {
            server.finish();
        }
        child.write(c.laterInput);
    }
    SessionRun run;
    run.address = server.address();
    run.outcome = child.finish();
    server.signal();
    server.finish();
    run.received = server.received();
    run.pieces = server.pieces();
    run.sawCloseNotify = server.sawCloseNotify();
    run.problems = server.problems();
    return run;
}

inline void checkSession(const SessionCase& c, const SessionRun& run) {
    const std::string header =
        "System arguments specified, using first argument as address: " + run.address + "\n" +
        connectedReport(run.address, "127.0.0.1");
    EXPECT_EQ(maskSystemReasons(maskPorts(run.outcome.out)),
              maskSystemReasons(header + c.expected));
    EXPECT_EQ(run.outcome.err, c.expectedError);
    EXPECT_EQ(run.outcome.exitCode, c.exitCode);
    EXPECT_FALSE(run.outcome.timedOut);
    if (c.received) {
        EXPECT_EQ(run.received, *c.received);
    }
    if (!c.messages.empty()) {
        ASSERT_GE(run.pieces.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(run.pieces.begin() + 2, run.pieces.end()), c.messages);
    }
    bool serverEndedTcp = false;
    for (const Step& step : c.script) {
        serverEndedTcp |= step.kind == Step::Kind::reset || step.kind == Step::Kind::hangUp;
    }
    if (!serverEndedTcp) {
        EXPECT_TRUE(run.sawCloseNotify) << "the client must end with close_notify";
        EXPECT_TRUE(run.problems.empty()) << run.problems.front();
    }
}

// The part of the output that every run through a claimed username shows.
inline std::string relayStart() {
    return "Starting service for reading for new messages...\n\nNow you can write messages\n\n";
}

}  // namespace testing_support
