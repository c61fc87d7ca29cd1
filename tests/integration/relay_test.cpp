// The chat itself: typed lines to the server, the server's bytes to the screen, and the end.
#include <gtest/gtest.h>

#include <thread>

#include "tests/integration/session.hpp"

using namespace testing_support;
using namespace testing_support::steps;
using namespace std::string_literals;

namespace {

// The typed input, the server's script and the expected bytes all use this one id. Its length must
// be exactly `kRoomIdSize`, or the client would not print the "Right length" that `setUpOutput`
// expects.
const std::string R(kRoomIdSize, 'r');

// What the client prints up to the start of the chat. The prompts end without a line feed and
// typed answers are not part of the output, so "(y/N): " is followed directly by the next prompt.
std::string setUpOutput(const std::string& name) {
    return "Do you know your room? (y/N): Enter your room id: Right length\nConnecting to room " +
           R + "\nThis room wasn't exist, created new\nNow let's setup your username\n" +
           "Enter your new username: Checking that this username avaliable on server\n" +
           "Success! Claimed username " + name + "\n" + relayStart();
}

// The server's half of the same set-up: it gets the room id, answers "c" (the client then prints
// "created new"), gets the name and answers "ok". There is no handshake step in it, so a test that
// builds its own `ScriptedServer` must put `handshake()` in front.
std::vector<Step> setUpScript(const std::string& name, std::vector<Step> then) {
    std::vector<Step> script{expect(R), send("c"), expect(name), send("ok")};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

// A relay case that sets up as alice with "y ID\nalice\n" and then types `lines`.
SessionCase relay(const char* name, std::string lines, std::vector<Step> then, std::string output,
                  std::vector<std::string> messages, std::string waitFor = {},
                  std::string laterInput = {}) {
    // The messages joined with nothing between them, because the line feeds typed are not sent:
    // {"a", "bye"} gives "abye" after the room id and name. The joined text no longer shows where
    // a message ends, so the list itself goes into the case too.
    std::string all;
    for (const auto& m : messages) {
        all += m;
    }
    // The fields are filled by position. `messages` may be moved from here only because `all` has
    // already been built from it.
    return {name,
            "y " + R + "\nalice\n" + lines,
            setUpScript("alice", std::move(then)),
            setUpOutput("alice") + output,
            0,
            R + "alice" + all,
            std::move(waitFor),
            std::move(laterInput),
            std::move(messages)};
}

const std::string kLongLine(1000000, 'L');
// 1024 + 1024 + 952 = 3000 bytes, with another letter for each part, so a part that is lost,
// repeated or out of place shows in the output.
const std::string kBigRecord =
    std::string(1024, 'a') + std::string(1024, 'b') + std::string(952, 'c');

class RelayTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(RelayTest, Runs) {
    // A case meant for the other platform is reported as skipped, with the reason, before any
    // process is started.
    if (std::string why = otherPlatformCase(GetParam()); !why.empty()) {
        GTEST_SKIP() << why;
    }
    checkSession(GetParam(), runSession(GetParam()));
}

// The same case for the Linux client only, or for the Windows client only.
SessionCase only(SessionCase::Platform platform, SessionCase c) {
    // `c` is the function's own copy, so a case can be built with `relay()` and marked in one
    // expression.
    c.only = platform;
    return c;
}
constexpr auto kLinux = SessionCase::Platform::linux;
constexpr auto kWindows = SessionCase::Platform::windows;

// Input ends right after the typed lines here. A carriage return before the line feed belongs to
// the message on Linux and to the line end on Windows, hence the pairs of cases. Those with CRLF
// already in the set-up lines are written out in full, since `relay()` types plain line feeds
// there.
INSTANTIATE_TEST_SUITE_P(
    Send, RelayTest,
    ::testing::Values(
        relay("LineFeed", "hello\n", {expect("hello")}, "Exiting: EOF\n", {"hello"}),
        only(kLinux, relay("CarriageReturnStays", "hello\r\n", {expect("hello\r")},
                           "Exiting: EOF\n", {"hello\r"})),
        only(kWindows,
             relay("CarriageReturnBeforeLineFeedEndsTheLine", "hello\r\nbare\rcr\n",
                   {expect("hello"), expect("bare\rcr")}, "Exiting: EOF\n", {"hello", "bare\rcr"})),
        relay("EmptyLineSendsNothing", "\n\nhi\n", {expect("hi")}, "Exiting: EOF\n", {"hi"}),
        relay("BlanksStay", "  two  words \n", {expect("  two  words ")}, "Exiting: EOF\n",
              {"  two  words "}),
        relay("LastLineWithoutLineFeed", "a\nbye", {expect("a"), expect("bye")}, "Exiting: EOF\n",
              {"a", "bye"}),
        only(kLinux, SessionCase{"CrlfInputAfterUsername",
                                 "y " + R + "\r\nalice\r\nhi\r\n",
                                 setUpScript("alice", {expect("hi\r")}),
                                 setUpOutput("alice") + "Exiting: EOF\n",
                                 0,
                                 R + "alice" + "hi\r",
                                 {},
                                 {},
                                 {"hi\r"}}),
        only(kWindows, SessionCase{"CrlfInputAfterUsernameOnWindows",
                                   "y " + R + "\r\nalice\r\nhi\r\n",
                                   setUpScript("alice", {expect("hi")}),
                                   setUpOutput("alice") + "Exiting: EOF\n",
                                   0,
                                   R + "alice" + "hi",
                                   {},
                                   {},
                                   {"hi"}}),
        SessionCase{"SecondWordOnUsernameLineIsAMessage",
                    "y " + R + "\nalpha hello\n",
                    setUpScript("alpha", {expect("hello")}),
                    setUpOutput("alpha") + "Exiting: EOF\n",
                    0,
                    R + "alpha" + "hello",
                    {},
                    {},
                    {"hello"}}),
    nameOf);

// Nothing is typed after set-up, so each case waits for its last expected text before input ends;
// otherwise the client could exit before showing it. The 3000-byte record is shown as three lines,
// cut at 1024 and 2048. The `s` suffix keeps the bytes after the NUL, where a plain literal would
// be cut short.
INSTANTIATE_TEST_SUITE_P(
    Receive, RelayTest,
    ::testing::Values(relay("Piece", "", {send("hi there")}, "Roommate: hi there\nExiting: EOF\n",
                            {}, "Roommate: hi there\n"),
                      relay("NulBytesShownAsReceived", "", {send("a\0b"s)},
                            "Roommate: a\0b\nExiting: EOF\n"s, {}, "Roommate: a\0b\n"s),
                      relay("RecordLongerThanOneRead", "", {send(kBigRecord)},
                            "Roommate: " + kBigRecord.substr(0, 1024) +
                                "\nRoommate: " + kBigRecord.substr(1024, 1024) +
                                "\nRoommate: " + kBigRecord.substr(2048) + "\nExiting: EOF\n",
                            {}, kBigRecord.substr(2048) + "\n")),
    nameOf);

// The later lines are typed once the client has reported the loss, so they meet a connection it
// already knows about. After a reset neither line reaches the server, and the two failure texts
// have no line feed, so they run into each other and into "Exiting: EOF".
INSTANTIATE_TEST_SUITE_P(
    ServerGone, RelayTest,
    ::testing::Values(
        // After the server's close_notify our direction stays open, so the lines still go out.
        relay("CloseNotifyThenTyping", "", {send("hi"), closeNotify()},
              "Roommate: hi\nServer unexpectedly closed connection: EOF\nExiting: EOF\n",
              {"more", "lines"}, "Server unexpectedly closed connection: EOF\n", "more\nlines\n"),
        relay("ResetThenTyping", "", {reset()},
              "Server unexpectedly closed connection: Connection reset by peer\n"
              "Message wasn't sent: Broken pipe"
              "Message wasn't sent: Broken pipe"
              "Exiting: EOF\n",
              {}, "Server unexpectedly closed connection: Connection reset by peer\n",
              "more\nlines\n")),
    nameOf);

// The server sends close_notify and closes its socket; then three lines are typed, each alone.
// The first may still leave (only then does the server's side answer with a reset); every
// failure after it gives the socket's cause, the same each time.
TEST(RelayServerGone, CloseNotifyAndCloseThenThreeLines) {
    ScriptedServer server(
        {handshake(), expect(R), send("c"), expect("alice"), send("ok"), closeNotify(), hangUp()});
    ChildProcess child(clientBinary(), {server.address()}, {TestPki::get().certFileEnv()});
    child.write("y " + R + "\nalice\n");
    const std::string gone = "Server unexpectedly closed connection: EOF\n";
    // Typing before this text appears would mix the set-up with the case under test, and the
    // search for `gone` further down relies on it being there.
    ASSERT_TRUE(child.waitForOutput(gone)) << child.outputSoFar();
    server.finish();
    for (const char* line : {"one\n", "two\n", "three\n"}) {
        child.write(line);
        // Waiting after each line keeps them apart. Lines taken together could all be written
        // before the reset comes back, and then fewer than two would fail.
        ASSERT_TRUE(child.waitForInputTaken());
    }
    Outcome end = child.finish();
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.err, "");
    // Both the output and the expected text are masked, so the comparison does not hang on how a
    // system words its reason.
    std::string after = maskSystemReasons(end.out.substr(end.out.find(gone) + gone.size()));
    const std::string failure = maskSystemReasons("Message wasn't sent: Broken pipe");
    int failures = 0;
    // Strips the failures off the front one by one. With two of them, the rest must be exactly
    // "Exiting: EOF\n", so a failure with a different cause stays in `after` and fails the check
    // below.
    while (after.starts_with(failure)) {
        after.erase(0, failure.size());
        ++failures;
    }
    EXPECT_EQ(after, "Exiting: EOF\n") << end.out;
    // Two or three are both right, since the first line may still leave before the reset arrives.
    EXPECT_GE(failures, 2) << end.out;
}

TEST(Relay, LineLongerThanTheBufferArrivesWhole) {
    // A TLS record holds at most 16384 bytes, so this line cannot arrive as one record. The list
    // of messages is therefore left empty, and the expected bytes are set by hand on the next
    // line.
    SessionCase c = relay("", kLongLine + "\n", {expect(kLongLine)}, "Exiting: EOF\n", {});
    c.received = R + "alice" + kLongLine;
    checkSession(c, runSession(c));
}

}  // namespace

namespace {

// Both ways at once: the server floods numbered pieces while the client types numbered lines.
// Every byte arrives, in order, each line as one record, each piece as one printed line.
TEST(RelayStress, BothWaysAtOnce) {
    constexpr int kCount = 20000;
    // The number shows a lost or swapped piece, and the dots vary the length from 0 to 49: 123
    // gets 23 dots, 150 gets none.
    auto numbered = [](const char* prefix, int i) {
        return prefix + std::to_string(i) + std::string(static_cast<std::size_t>(i % 50), '.');
    };
    std::vector<Step> then;
    std::string typed;
    std::string allTyped;
    std::vector<std::string> lines;
    std::string shown;
    for (int i = 0; i < kCount; ++i) {
        then.push_back(send(numbered("from server ", i)));
        shown += "Roommate: " + numbered("from server ", i) + "\n";
        lines.push_back(numbered("from client ", i));
        typed += lines.back() + "\n";
        allTyped += lines.back();
    }
    // One step for all the typed bytes, without their line feeds, so the script does not tie any
    // typed line to a particular send.
    then.push_back(expect(allTyped));

    // No lines are passed as input, so `c.input` holds only the set-up; the thread below types the
    // rest.
    SessionCase c = relay("", "", then, shown + "Exiting: EOF\n", lines, shown);
    std::vector<Step> script{handshake()};
    script.insert(script.end(), c.script.begin(), c.script.end());
    ScriptedServer server(script);
    ChildProcess child(clientBinary(), {server.address()}, {TestPki::get().certFileEnv()});
    child.write(c.input);
    // Writing this much can block while the pipe is full, so it has a thread of its own and the
    // main thread can wait for the server's pieces meanwhile.
    std::thread typist([&] { child.write(typed); });
    // Must not be an ASSERT: returning here would destroy a thread not yet joined, which ends the
    // whole test program.
    EXPECT_TRUE(child.waitForOutput(shown, std::chrono::seconds(120)));
    // Joined before `finish`, so that input does not end with lines still untyped.
    typist.join();
    // The run is put together by hand, as the typing thread does not fit `runSession`;
    // `checkSession` then judges it like any other.
    SessionRun run;
    run.address = server.address();
    run.outcome = child.finish(std::chrono::seconds(120));
    server.finish();
    run.received = server.received();
    run.pieces = server.pieces();
    run.sawCloseNotify = server.sawCloseNotify();
    run.problems = server.problems();
    checkSession(c, run);
}

// The end of input while the server floods: the process ends at once and cleanly every time,
// whatever the receive thread is doing.
TEST(RelayExit, EndOfInputDuringFloodEndsCleanly) {
    // The outcome depends on how the threads happen to meet at exit, so one good run proves
    // little.
    constexpr int kRuns = 100;
    std::vector<Step> then;
    for (int i = 0; i < 3000; ++i) {
        then.push_back(send(std::string(200, 'f')));
    }
    for (int run = 0; run < kRuns; ++run) {
        SessionCase c = relay("", "", then, "", {});
        c.script.insert(c.script.begin(), handshake());
        ScriptedServer flood(c.script);
        ChildProcess child(clientBinary(), {flood.address()}, {TestPki::get().certFileEnv()});
        child.write(c.input);
        // Makes sure the flood has reached the screen before input ends. It carries 3000 pieces of
        // 200 bytes, 600,000 in all.
        ASSERT_TRUE(child.waitForOutput("Roommate: ")) << "run " << run;
        Outcome outcome = child.finish(std::chrono::seconds(10));
        ASSERT_FALSE(outcome.timedOut) << "run " << run;
        // A crash while exiting would show here as a signal. How much of the flood was printed
        // differs from run to run, so the output is only searched, not compared whole.
        ASSERT_EQ(outcome.signal, 0) << "run " << run;
        ASSERT_EQ(outcome.exitCode, 0) << "run " << run << "\n" << outcome.err;
        ASSERT_EQ(outcome.err, "") << "run " << run;
        // Pieces read before the close may still be printed after this line.
        EXPECT_NE(outcome.out.find("Roommate: " + std::string(200, 'f') + "\nExiting: EOF\n"),
                  std::string::npos)
            << "run " << run;
    }
}

// The end of input while the receive thread waits in a read on a silent server: the process
// ends at once every time, with the exact output and the client's close_notify.
TEST(RelayExit, EndOfInputWhileReadWaitsEndsCleanly) {
    constexpr int kRuns = 50;
    for (int run = 0; run < kRuns; ++run) {
        // With no steps after set-up the server sends nothing more, so the output is the same each
        // time and can be compared exactly.
        SessionCase c = relay("", "", {}, "Exiting: EOF\n", {});
        SessionRun result = runSession(c);
        ASSERT_FALSE(result.outcome.timedOut) << "run " << run;
        ASSERT_EQ(result.outcome.signal, 0) << "run " << run;
        checkSession(c, result);
        // A failed check inside `checkSession` does not end this test by itself, so the loop stops
        // here and names the run.
        if (HasFailure()) {
            FAIL() << "run " << run;
        }
    }
}

}  // namespace
