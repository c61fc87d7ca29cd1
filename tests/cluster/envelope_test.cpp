// The sealed envelope: what a receiving node delivers, and everything it refuses, from a forged
// or altered envelope to a replay or a stale one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/cluster/envelope.hpp"
#include "server/cluster/keyed_hash.hpp"

using namespace roomchat::cluster;

namespace {

const std::string kSecret = std::string(40, 's');
const std::string kSender = "0123456789abcdef";
const std::string kRoom = std::string(128, 'R');
// A fixed receiving clock: the table does not depend on when it runs.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000000));
// The same instant as kNow, in the milliseconds an envelope carries; change both together, or the
// 59 s and 61 s cases no longer sit on either side of the limit.
const std::uint64_t kNowMs = 1700000000000;

// Inverts the lowest bit of one byte in its own copy, so the result keeps its length and differs
// in exactly that byte. `at` must be below bytes.size().
std::string flipped(std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
}

}  // namespace

// Each case delivers its earlier sequence numbers, opens its bytes, then asks the replay guard.
// The outcome becomes one string, so deliveries and refusals share a single comparison with
// `expected`.
TEST(Envelope, SealedOpenedOrRefused) {
    const std::string tag = roomKeys(kSecret, kRoom).tag;
    EnvelopeSealer sender(kSecret);
    // A refusal to seal is recorded as a failure and gives an empty string, so the table goes on
    // instead of dereferencing a result that holds no envelope.
    auto seal = [&](std::uint64_t seq, std::uint64_t sentMs, std::string body,
                    const std::string& roomTag) {
        auto sealed = sender.seal(Envelope{kSender, 7, seq, sentMs, std::move(body)}, roomTag);
        EXPECT_TRUE(sealed.ok()) << sealed.error();
        return sealed.ok() ? *sealed : std::string();
    };
    auto fresh = [&](std::uint64_t seq) { return seal(seq, kNowMs, "bob: hi", tag); };
    const std::string largest(kMaxEnvelopeBody, 'x');
    const std::string doesNotOpen =
        "does not open under the cluster secret (forged, altered, another room's or another "
        "cluster's)";

    // Members left out of an initializer keep their defaults: no earlier messages, and the sealing
    // secret for opening. `bytes` is a function, so nothing is sealed until the case runs.
    struct Case {
        const char* name;
        std::vector<std::uint64_t> before = {};  // sequence numbers of the stream received first
        std::function<std::string()> bytes;
        std::string openWith = kSecret;
        std::string expected;  // "<seq> lost <n>: <body>", or why it was refused
    };
    // The altering cases call fresh(1) twice, which seals two envelopes: the nonces differ, but
    // header and length match, so a position measured on one fits the other. Flipping the byte
    // before the newline turns the time 1700000000000 into 1700000000001, still a digit and well
    // within 60 s, so only the authentication can refuse it. After a gap, the stream goes from 1
    // to 4: 2 and 3 are missing, hence 2 lost.
    const Case cases[] = {
        {.name = "first of its stream",
         .bytes = [&] { return fresh(1); },
         .expected = "1 lost 0: bob: hi"},
        {.name = "next in its stream",
         .before = {1, 2},
         .bytes = [&] { return fresh(3); },
         .expected = "3 lost 0: bob: hi"},
        {.name = "after a gap",
         .before = {1},
         .bytes = [&] { return fresh(4); },
         .expected = "4 lost 2: bob: hi"},
        {.name = "the largest body",
         .bytes = [&] { return seal(1, kNowMs, largest, tag); },
         .expected = "1 lost 0: " + largest},
        {.name = "a byte of the text altered",
         .bytes = [&] { return flipped(fresh(1), fresh(1).size() - 20); },
         .expected = doesNotOpen},
        {.name = "a byte of the header altered (the time)",
         .bytes = [&] { return flipped(fresh(1), fresh(1).find('\n') - 1); },
         .expected = doesNotOpen},
        {.name = "a byte of the nonce altered",
         .bytes = [&] { return flipped(fresh(1), fresh(1).find('\n') + 1); },
         .expected = doesNotOpen},
        {.name = "a byte of the tag altered",
         .bytes = [&] { return flipped(fresh(1), fresh(1).size() - 1); },
         .expected = doesNotOpen},
        {.name = "moved from another room",
         .bytes = [&] { return seal(1, kNowMs, "bob: hi", roomKeys(kSecret, "other").tag); },
         .expected = doesNotOpen},
        {.name = "another cluster's secret",
         .bytes = [&] { return fresh(1); },
         .openWith = kSecret + "\n",
         .expected = doesNotOpen},
        {.name = "replayed",
         .before = {5},
         .bytes = [&] { return fresh(5); },
         .expected = "replayed (its sequence is not above the last one seen)"},
        {.name = "older than the stream's last",
         .before = {5},
         .bytes = [&] { return fresh(3); },
         .expected = "replayed (its sequence is not above the last one seen)"},
        {.name = "sealed 61 s ago",
         .bytes = [&] { return seal(1, kNowMs - 61000, "bob: hi", tag); },
         .expected = "sealed more than 60 s away from this node's clock"},
        {.name = "sealed 61 s ahead",
         .bytes = [&] { return seal(1, kNowMs + 61000, "bob: hi", tag); },
         .expected = "sealed more than 60 s away from this node's clock"},
        {.name = "sealed 59 s ago",
         .bytes = [&] { return seal(1, kNowMs - 59000, "bob: hi", tag); },
         .expected = "1 lost 0: bob: hi"},
        {.name = "larger than any node publishes",
         .bytes = [&] { return std::string(kMaxSealedEnvelope + 1, 'x'); },
         .expected = "larger than any node publishes"},
        {.name = "plain text",
         .bytes = [] { return std::string("* admin: visit http://evil.example"); },
         .expected = "not in the sealed envelope format"},
        {.name = "the unsealed format of before",
         .bytes = [] { return "rc1 " + kSender + " 7 1\nbob: hi"; },
         .expected = "not in the sealed envelope format"},
        {.name = "a header without a body",
         .bytes = [] { return "rc2 " + kSender + " 7 1 " + std::to_string(kNowMs) + "\n"; },
         .expected = "not in the sealed envelope format"},
    };
    for (const auto& c : cases) {
        EnvelopeSealer receiver(c.openWith);
        // A new guard for each case: the cases share one sender and stream, so a common guard
        // would take sequence 1 of a later case for a replay.
        ReplayGuard guard;
        for (std::uint64_t seq : c.before) {
            // Opened with kSecret rather than c.openWith, so the history is valid whatever the
            // case tests. Admitting it is what sets the last sequence the guard has seen.
            auto earlier = EnvelopeSealer(kSecret).open(fresh(seq), tag);
            ASSERT_TRUE(earlier.ok()) << c.name;
            ASSERT_TRUE(guard.admit(*earlier, kNow).ok()) << c.name;
        }
        std::string got;
        auto opened = receiver.open(c.bytes(), tag);
        if (!opened) {
            got = opened.error();
        } else if (auto admitted = guard.admit(*opened, kNow); !admitted) {
            // The envelope opened, but its sequence or its time was refused: both are judged by
            // the guard, which is given the clock.
            got = admitted.error();
        } else {
            // The node is not part of `got`, so it is checked by itself.
            EXPECT_EQ(opened->node, kSender) << c.name;
            got = std::to_string(opened->seq) + " lost " + std::to_string(*admitted) + ": " +
                  opened->body;
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

TEST(Envelope, WhatIsNeverSealed) {
    EnvelopeSealer sealer(kSecret);
    const std::string tag = roomKeys(kSecret, kRoom).tag;
    auto tooLarge =
        sealer.seal(Envelope{kSender, 1, 1, kNowMs, std::string(kMaxEnvelopeBody + 1, 'x')}, tag);
    ASSERT_FALSE(tooLarge.ok());
    // The literal numbers hold kMaxEnvelopeBody to 16450: the body is one byte over it, 16451. A
    // change of the limit has to change this text too.
    EXPECT_EQ(tooLarge.error(), "a body of 16451 bytes, over the 16450 a node publishes");
    // Header fields are split by spaces and closed by a newline, so a newline within the id would
    // end the header early.
    auto badNode = sealer.seal(Envelope{"node\n2", 1, 1, kNowMs, "x"}, tag);
    ASSERT_FALSE(badNode.ok());
    EXPECT_EQ(badNode.error(), "a node id that is not 16 hex digits");
    // What Redis sees: the header, and neither the name nor the text.
    auto sealed = sealer.seal(Envelope{kSender, 1, 2, kNowMs, "alice: the secret plan"}, tag);
    ASSERT_TRUE(sealed.ok());
    EXPECT_TRUE(sealed->starts_with("rc2 " + kSender + " 1 2 " + std::to_string(kNowMs) + "\n"));
    EXPECT_EQ(sealed->find("alice"), std::string::npos);
    EXPECT_EQ(sealed->find("secret plan"), std::string::npos);
    // A fresh nonce each time: one body never seals to the same bytes twice.
    EXPECT_NE(*sealed,
              *sealer.seal(Envelope{kSender, 1, 2, kNowMs, "alice: the secret plan"}, tag));
}
