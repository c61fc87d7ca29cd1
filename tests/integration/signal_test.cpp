// SIGINT and SIGTERM with piped input and output, at each step of the run: the exit status is
// 128 plus the signal, nothing more is printed, and a connection that stands ends with
// close_notify.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"
#include "tests/integration/session.hpp"

using namespace testing_support;
using namespace testing_support::steps;

namespace {

const std::string R(kRoomIdSize, 'r');

struct SignalCase {
    const char* name;
    int signal;
    bool withAddress;     // the address as an argument, so the connection is made at once
    std::string input;    // written at once
    std::string waitFor;  // the output after which the signal is sent
    std::vector<Step> script;
};

// Waits for the process to end without reaping it, so that finish() still can: a pidfd turns
// readable when its process ends.
bool endsWithin(int pid, std::chrono::milliseconds timeout) {
    roomchat::UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    pollfd ended{process.get(), POLLIN, 0};
    return process && ::poll(&ended, 1, static_cast<int>(timeout.count())) == 1;
}

class SignalTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTest, EndsCleanlyWithTheSignalsStatus) {
    const SignalCase& c = GetParam();
    // Without an address the client never connects, so no server waits for it.
    std::optional<ScriptedServer> server;
    std::vector<std::string> args;
    if (c.withAddress) {
        std::vector<Step> script{handshake()};
        script.insert(script.end(), c.script.begin(), c.script.end());
        server.emplace(script);
        args.push_back(server->address());
    }
    ChildProcess child(clientBinary(), args, {TestPki::get().certFileEnv()});
    child.write(c.input);
    ASSERT_TRUE(child.waitForOutput(c.waitFor)) << child.outputSoFar();
    const std::string before = child.outputSoFar();
    ::kill(child.pid(), c.signal);
    // Input stays open until the client has ended: the signal alone ends the run.
    EXPECT_TRUE(endsWithin(child.pid(), std::chrono::seconds(10)));
    Outcome outcome = child.finish(std::chrono::seconds(10));
    EXPECT_FALSE(outcome.timedOut);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exitCode, 128 + c.signal);
    EXPECT_EQ(outcome.out, before);
    EXPECT_TRUE(outcome.out.ends_with(c.waitFor));
    EXPECT_EQ(outcome.err, "");
    if (server) {
        server->signal();
        server->finish();
        EXPECT_TRUE(server->sawCloseNotify()) << "the client must end with close_notify";
    }
}

const std::vector<Step> kChat{expect(R), send("c"), expect("alice"), send("ok")};
const std::string kChatInput = "y " + R + "\nalice\n";
const std::string kChatReady = "Now you can write messages\n\n";

INSTANTIATE_TEST_SUITE_P(
    Steps, SignalTest,
    ::testing::Values(SignalCase{.name = "InterruptAtTheAddressQuestion",
                                 .signal = SIGINT,
                                 .withAddress = false,
                                 .input = "",
                                 .waitFor = "what address we should connect?\n",
                                 .script = {}},
                      SignalCase{.name = "InterruptAtTheRoomQuestion",
                                 .signal = SIGINT,
                                 .withAddress = true,
                                 .input = "",
                                 .waitFor = "Do you know your room? (y/N): ",
                                 .script = {waitSignal()}},
                      SignalCase{.name = "TerminateAtTheRoomQuestion",
                                 .signal = SIGTERM,
                                 .withAddress = true,
                                 .input = "",
                                 .waitFor = "Do you know your room? (y/N): ",
                                 .script = {waitSignal()}},
                      SignalCase{.name = "TerminateWhileWaitingForTheRoomReply",
                                 .signal = SIGTERM,
                                 .withAddress = true,
                                 .input = "y " + R + "\n",
                                 .waitFor = "Connecting to room " + R + "\n",
                                 .script = {expect(R), waitSignal()}},
                      SignalCase{.name = "InterruptInTheChat",
                                 .signal = SIGINT,
                                 .withAddress = true,
                                 .input = kChatInput,
                                 .waitFor = kChatReady,
                                 .script = kChat},
                      SignalCase{.name = "TerminateInTheChat",
                                 .signal = SIGTERM,
                                 .withAddress = true,
                                 .input = kChatInput,
                                 .waitFor = kChatReady,
                                 .script = kChat}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
