// The set-up's state machine against a directory whose answers the test gives by hand, so the
// records that arrive while an answer is pending can be placed exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/chat_room.hpp"
#include "server/directory.hpp"
#include "server/setup_dialogue.hpp"

using namespace roomchat;
using namespace roomchat::server;

namespace {

// Exactly the 128 bytes the set-up waits for in a room request.
const std::string kRoom(128, 'r');

// Answers nothing by itself: each request's callback is queued, and the test calls it when it
// wants the answer to arrive. Between the two, further records can be fed to the dialogue.
class FakeDirectory final : public Directory {
  public:
    Status available() const override { return up ? success() : Status(fail("down")); }
    void enterRoom(const std::string&, std::uint64_t,
                   std::function<void(Result<RoomEntry>)> done) override {
        entries.push_back(std::move(done));
    }
    void claimName(std::uint64_t, const Username& name,
                   std::function<void(Result<NameClaim>)> done) override {
        claimed.push_back(name.key);
        claims.push_back(std::move(done));
    }
    void release(std::uint64_t) override {}

    bool up = true;
    std::vector<std::string> claimed;
    std::deque<std::function<void(Result<RoomEntry>)>> entries;
    std::deque<std::function<void(Result<NameClaim>)>> claims;
};

// Takes up a name in the room and ignores what is delivered to it.
struct Holder final : Member {
    void deliver(const SharedText&) override {}
};

// Every request of the set-up, written down in order.
class Recorder final : public SetUpDialogue::Owner {
  public:
    // The recorder is a local of the test, declared before the dialogue and so destroyed after it;
    // there is nothing to hold on to.
    std::shared_ptr<void> keepAlive() override { return nullptr; }
    bool sendReply(std::string_view bytes) override {
        events.push_back("reply " + std::string(bytes));
        return true;
    }
    void named(Username name) override { events.push_back("named " + name.shown); }
    void protocolError(std::string_view what) override {
        events.push_back("error " + std::string(what));
    }
    void refuseSetUp(std::string_view why) override {
        events.push_back("refused " + std::string(why));
    }
    void nameRefused(NameRefusal why, std::string_view detail) override {
        // Indexed by the numeric value of NameRefusal, so the texts must stay in the order of its
        // values.
        const char* reasons[] = {"taken", "look-alike", "invalid"};
        refusals.push_back(std::string(reasons[static_cast<int>(why)]) + " (" +
                           std::string(detail) + ")");
    }
    void tooManyNames() override { events.push_back("too many names"); }

    std::vector<std::string> events;
    std::vector<std::string> refusals;  // each refused name's reason, for the metrics and log
};

// One step: a record, a quiet moment, the directory's answer to the oldest pending request, or
// the connection going.
struct Step {
    enum Kind { record, quiet, entered, enterFailed, won, taken, claimFailed, abandon } kind;
    // The record's content for record. For entered, "created" means the room is new and another
    // text means it was joined; the other kinds don't read it.
    std::string bytes = {};
};

struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> events;
    std::vector<std::string> refusals = {};
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SetUpTest : public testing::TestWithParam<Case> {};

// Plays the case's steps against one dialogue, then compares everything the owner was told. The
// room exists beforehand with bob in it, so names can clash with a member on this node, without
// the directory deciding. Clashes elsewhere come from the taken step.
TEST_P(SetUpTest, Answers) {
    FakeDirectory directory;
    Recorder owner;
    Rooms rooms;
    auto bob = std::make_shared<Holder>();
    Room* room = rooms.enter(kRoom);
    room->join(bob, canonicalUsernameKey("bob"), "bob");
    SetUpDialogue dialogue(owner, directory, rooms, 7);
    for (const Step& step : GetParam().steps) {
        switch (step.kind) {
            case Step::record:
                dialogue.record(step.bytes);
                break;
            case Step::quiet:
                dialogue.quiet();
                break;
            case Step::entered:
            case Step::enterFailed: {
                ASSERT_FALSE(directory.entries.empty());
                // The callback is moved out and its entry removed before the call, so the queue
                // holds only unanswered requests while the dialogue reacts. The ASSERT above is
                // needed because front() on an empty deque is undefined.
                auto done = std::move(directory.entries.front());
                directory.entries.pop_front();
                if (step.kind == Step::entered) {
                    // The 3 is the count that a join passes on to the client, seen as "reply j3";
                    // for a created room the reply is just "c".
                    done(RoomEntry{step.bytes == "created", 3});
                } else {
                    done(fail("Redis went away"));
                }
                break;
            }
            case Step::won:
            case Step::taken:
            case Step::claimFailed: {
                ASSERT_FALSE(directory.claims.empty());
                auto done = std::move(directory.claims.front());
                directory.claims.pop_front();
                if (step.kind == Step::claimFailed) {
                    done(fail("Redis went away"));
                } else {
                    done(step.kind == Step::won ? NameClaim::won : NameClaim::taken);
                }
                break;
            }
            case Step::abandon:
                // The directory's callback stays queued after this, so a later entered step can
                // deliver an answer that the dialogue must drop.
                dialogue.abandon();
                break;
        }
    }
    EXPECT_EQ(owner.events, GetParam().events);
    // A room reply is sent once the connection is inside the room, and only then.
    bool replied = std::any_of(owner.events.begin(), owner.events.end(), [](const auto& e) {
        return e == "reply c" || e.starts_with("reply j");
    });
    // The dialogue must point at the very room set up above, not another one of the same name, or
    // at none if no room reply went out.
    EXPECT_EQ(dialogue.room(), replied ? room : nullptr);
    EXPECT_EQ(owner.refusals, GetParam().refusals);
}

const Step kQuiet{Step::quiet};
const Step kEntered{Step::entered, "joined"};
const Step kWon{Step::won};
Step rec(std::string bytes) {
    return Step{Step::record, std::move(bytes)};
}

// A record alone brings no answer; the quiet after it does. In the first case 100 bytes and a
// quiet give no event, the other 28 and a quiet send the request, and the directory's answer
// produces "reply c". A name goes the same way, with "reply ok" ahead of "named alice". A refused
// name gets "reply e" and leaves the dialogue open for another, as carol and then dave show, while
// a record that comes before the pending reply is a protocol error.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetUpTest,
    testing::Values(Case{"RoomInPiecesThenName",
                         {rec(kRoom.substr(0, 100)), kQuiet, rec(kRoom.substr(100)), kQuiet,
                          Step{Step::entered, "created"}, rec("alice"), kQuiet, kWon},
                         {"reply c", "reply ok", "named alice"}},
                    Case{"JoinedCarriesTheCount", {rec(kRoom), kQuiet, kEntered}, {"reply j3"}},
                    Case{"NoAnswerBeforeQuiet", {rec(kRoom)}, {}},
                    Case{"MoreThan128Bytes",
                         {rec(kRoom), rec("x")},
                         {"error more than 128 bytes before the room reply"}},
                    Case{"ByteWhileTheEntryIsDecided",
                         {rec(kRoom), kQuiet, rec("x")},
                         {"error more than 128 bytes before the room reply"}},
                    Case{"EntryFails",
                         {rec(kRoom), kQuiet, Step{Step::enterFailed}},
                         {"refused Redis went away"}},
                    Case{"AnswerAfterTheConnectionWentIsDropped",
                         {rec(kRoom), kQuiet, Step{Step::abandon}, kEntered},
                         {}},
                    Case{"NameTakenInTheRoomIsNotAsked",
                         {rec(kRoom), kQuiet, kEntered, rec("bob"), kQuiet},
                         {"reply j3", "reply e"},
                         {"taken (held in the room)"}},
                    Case{"LookAlikeOfANameInTheRoom",
                         {rec(kRoom), kQuiet, kEntered, rec("BOB"), kQuiet, rec("b0b"), kQuiet},
                         {"reply j3", "reply e", "reply e"},
                         {"look-alike (looks like a name in the room)",
                          "look-alike (looks like a name in the room)"}},
                    Case{"NameTakenOnAnotherNode",
                         {rec(kRoom), kQuiet, kEntered, rec("carol"), kQuiet, Step{Step::taken},
                          rec("dave"), kQuiet, kWon},
                         {"reply j3", "reply e", "reply ok", "named dave"},
                         {"taken (held on another node)"}},
                    Case{"InvalidName",
                         {rec(kRoom), kQuiet, kEntered, rec("two words"), kQuiet},
                         {"reply j3", "reply e"},
                         {"invalid (invalid: holds white space)"}},
                    Case{"SecondNameBeforeTheReply",
                         {rec(kRoom), kQuiet, kEntered, rec("carol"), rec("dave")},
                         {"reply j3", "error a second username before the reply"}},
                    Case{"SecondNameWhileTheClaimIsDecided",
                         {rec(kRoom), kQuiet, kEntered, rec("carol"), kQuiet, rec("dave")},
                         {"reply j3", "error a second username before the reply"}},
                    Case{"ClaimFails",
                         {rec(kRoom), kQuiet, kEntered, rec("carol"), kQuiet,
                          Step{Step::claimFailed}},
                         {"reply j3", "refused Redis went away"}}),
    [](const auto& p) { return std::string(p.param.name); });

// With the directory unavailable the dialogue passes its error text on as the refusal. The empty
// queue shows that enterRoom was not even called.
TEST(SetUpDialogue, DirectoryDownRefusesTheRoomRequest) {
    FakeDirectory directory;
    directory.up = false;
    Recorder owner;
    Rooms rooms;
    SetUpDialogue dialogue(owner, directory, rooms, 7);
    dialogue.record(kRoom);
    dialogue.quiet();
    EXPECT_EQ(owner.events, std::vector<std::string>{"refused down"});
    EXPECT_TRUE(directory.entries.empty());
}

TEST(SetUpDialogue, TooManyRefusedNamesEndIt) {
    FakeDirectory directory;
    Recorder owner;
    Rooms rooms;
    SetUpDialogue dialogue(owner, directory, rooms, 7);
    dialogue.record(kRoom);
    dialogue.quiet();
    // Called in place without being removed, which does no harm here as no other entry request is
    // answered in this test.
    directory.entries.front()(RoomEntry{true, 0});
    for (unsigned i = 0; i < SetUpDialogue::kMaxRefusedNames; ++i) {
        // The spaces make the name invalid, so it is refused without a claim and the loop needs no
        // answer from the directory.
        dialogue.record("no spaces allowed");
        dialogue.quiet();
    }
    // One room reply, one "reply e" for each refused name and the closing "too many names". The
    // last name allowed is thus still answered before the set-up ends.
    ASSERT_EQ(owner.events.size(), 1 + SetUpDialogue::kMaxRefusedNames + 1);
    EXPECT_EQ(owner.events.back(), "too many names");
    EXPECT_EQ(owner.events[owner.events.size() - 2], "reply e");
}

}  // namespace
