// A server that goes away at each step of the exchange: cleanly (close_notify) or by resetting
// the TCP connection. Each way gives its own message and the exit status of a failure.
#include <gtest/gtest.h>

#include "tests/integration/session.hpp"

using namespace testing_support;
using namespace testing_support::steps;

namespace {

const std::string R(kRoomIdSize, 'r');
const std::string kKnownRoom =
    "Do you know your room? (y/N): Enter your room id: Right length\n"
    "Connecting to room " +
    R + "\n";
const std::string kUsernameAsked =
    "This room wasn't exist, created new\nNow let's setup your username\n"
    "Enter your new username: ";
const std::string kReset = "Connection reset by peer";

SessionCase fault(const char* name, std::vector<Step> script, std::string output, std::string input,
                  std::string waitFor = {}, std::string later = {}) {
    SessionCase c{name, std::move(input), std::move(script), std::move(output), 1, std::nullopt};
    c.waitFor = std::move(waitFor);
    c.laterInput = std::move(later);
    // After a reset the outcome depends on whether the reset arrived before the client writes;
    // after close_notify the client's writes still go through, so it makes no difference.
    c.afterServerDone = !c.waitFor.empty() && c.script.back().kind == Step::Kind::reset;
    // A clean end during the set-up may be a busy server's refusal, worth another try later.
    if (c.script.back().kind == Step::Kind::closeNotify) {
        c.expectedError = kSetUpEndedHint;
    }
    return c;
}

class FaultTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(FaultTest, EndsWithItsMessage) {
    checkSession(GetParam(), runSession(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, FaultTest,
    ::testing::Values(
        // Right after the handshake, before the room request.
        fault("CloseAfterHandshake", {closeNotify()},
              kKnownRoom + "Error while waiting response from the server: EOF", "",
              "Do you know your room? (y/N): ", "y " + R + "\n"),
        fault("ResetAfterHandshake", {reset()},
              kKnownRoom + "Error while connecting to room (transfering packet): " + kReset + "\n",
              "", "Do you know your room? (y/N): ", "y " + R + "\n"),
        // The room request read, no answer.
        fault("CloseAfterRoomRequest", {expect(R), closeNotify()},
              kKnownRoom + "Error while waiting response from the server: EOF", "y " + R + "\n"),
        fault("ResetAfterRoomRequest", {expect(R), reset()},
              kKnownRoom + "Error while waiting response from the server: " + kReset,
              "y " + R + "\n"),
        // The room answered, then the server goes before the username.
        fault("CloseAfterRoomReply", {expect(R), send("c"), closeNotify()},
              kKnownRoom + kUsernameAsked +
                  "Checking that this username avaliable on server\n"
                  "Error while reading response from server: EOF\n",
              "y " + R + "\n", kUsernameAsked, "alice\n"),
        fault("ResetAfterRoomReply", {expect(R), send("c"), reset()},
              kKnownRoom + kUsernameAsked +
                  "Checking that this username avaliable on server\n"
                  "Error while checking username (writing): " +
                  kReset + "\n",
              "y " + R + "\n", kUsernameAsked, "alice\n"),
        // The username read, no answer.
        fault("CloseAfterUsername", {expect(R), send("c"), expect("alice"), closeNotify()},
              kKnownRoom + kUsernameAsked +
                  "Checking that this username avaliable on server\n"
                  "Error while reading response from server: EOF\n",
              "y " + R + "\nalice\n"),
        fault("ResetAfterUsername", {expect(R), send("c"), expect("alice"), reset()},
              kKnownRoom + kUsernameAsked +
                  "Checking that this username avaliable on server\n"
                  "Error while reading response from server: " +
                  kReset + "\n",
              "y " + R + "\nalice\n")),
    nameOf);

}  // namespace
