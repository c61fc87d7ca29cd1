// The set-up dialogue: room question, room ID, the server's room reply, and the username claim.
#include <gtest/gtest.h>

#include "tests/integration/session.hpp"

using namespace testing_support;
using namespace testing_support::steps;
using namespace std::string_literals;

namespace {

// The same ID goes into the typed input, the scripted server's expect step and the expected
// output, so the three agree by construction. The texts below it are the client's wording,
// spelling included, and have to change together with the client's.
const std::string R(kRoomIdSize, 'r');
// The prompts end in a space and no line feed. Typed answers are not part of the expected output,
// so whatever the client prints next follows on the same row.
const std::string kAskRoom = "Do you know your room? (y/N): ";
const std::string kAskId = "Enter your room id: ";
const std::string kWrongLength = "Incorrect length; protocol means room id with 128 symbols\n";
// The output from the start to the room request when the room is known and the first ID has the
// right length. The two prompts stand back to back because the answers between them are not
// echoed.
const std::string kKnownRoom = kAskRoom + kAskId + "Right length\nConnecting to room " + R + "\n";
const std::string kCreated = "This room wasn't exist, created new\n";
const std::string kUsernameStart = "Now let's setup your username\n";
const std::string kAskName = "Enter your new username: ";
const std::string kChecking = "Checking that this username avaliable on server\n";
const std::string kNameEof = kAskName + "Error while reading CMDIN: EOF\n";

// One refused attempt, its own prompt included, so attempts can be chained: taken("ann") +
// taken("bob") + claimed("cid") is a run of three names.
std::string taken(const std::string& name) {
    return kAskName + kChecking + "Username " + name + " does already claimed, try another one\n";
}
// The last attempt of a run. The input has ended by then, so the relay starts and exits at once;
// the cases that end this way expect status 0, while an end of input at a prompt gives 1.
std::string claimed(const std::string& name) {
    return kAskName + kChecking + "Success! Claimed username " + name + "\n" + relayStart() +
           "Exiting: EOF\n";
}

// The room is known and created; the run ends at the username prompt.
SessionCase roomAnswer(const char* name, std::string input) {
    // The fields go by position: name, typed input, server script, expected output, exit status,
    // and the bytes the server must have received. Status 1 comes from the input ending at the
    // username prompt, not from the room answer.
    return {name,
            std::move(input),
            {expect(R), send("c")},
            kKnownRoom + kCreated + kUsernameStart + kNameEof,
            1,
            R};
}

// A room reply, then the end of input at the username prompt.
SessionCase roomReply(const char* name, std::string reply, std::string report) {
    // Answer and ID share a line, since the input is taken word by word. Only the report differs
    // between replies; the username prompt after it shows that the client went on.
    return {name,
            "y " + R + "\n",
            {expect(R), send(std::move(reply))},
            kKnownRoom + report + kUsernameStart + kNameEof,
            1,
            R};
}

// A room reply that ends the run.
SessionCase badRoomReply(const char* name, std::string reply) {
    // A name is waiting in the input, yet the server must receive the room ID alone. That pins the
    // end of the run on the reply and not on missing input.
    return {name,
            "y " + R + "\nalice\n",
            {expect(R), send(std::move(reply))},
            kKnownRoom + "Got malformed response from the server\n",
            1,
            R};
}

// A bad count is reported but not fatal: roomReply expects the username step after this text. The
// error passed in already carries its quotes.
std::string countFailure(const std::string& error) {
    return "Joined existing room \nError while parsing userCount, proceeding without it: " + error +
           "\n";
}

// 64 characters of two bytes each make 128 bytes, which the client accepts as the right length:
// the ID is measured in bytes, not in characters.
const std::string kTwoByteId = [] {
    std::string id;
    for (int i = 0; i < 64; ++i) {
        id += "\xC3\xA9";  // é
    }
    return id;
}();

class DialogueTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(DialogueTest, Runs) {
    checkSession(GetParam(), runSession(GetParam()));
}

// "yellow" counts as yes, so only the start of the answer matters. The lengths 127 and 129 sit on
// either side of the right one, and each repeats the ID question without the room question. In the
// last case the script is empty and nothing may reach the server.
INSTANTIATE_TEST_SUITE_P(
    Room, DialogueTest,
    ::testing::Values(
        roomAnswer("AnswerY", "y\n" + R + "\n"), roomAnswer("AnswerYes", "yes\n" + R + "\n"),
        roomAnswer("AnswerYellow", "yellow\n" + R + "\n"),
        roomAnswer("AnswerAndIdOnOneLine", "y " + R + "\n"),
        SessionCase{"WrongLengthsThenRight",
                    "y\n" + std::string(127, 'a') + "\n" + std::string(129, 'b') + "\n" + R + "\n",
                    {expect(R), send("c")},
                    kAskRoom + kAskId + kWrongLength + kAskId + kWrongLength + kAskId +
                        "Right length\nConnecting to room " + R + "\n" + kCreated + kUsernameStart +
                        kNameEof,
                    1,
                    R},
        SessionCase{"IdOfTwoByteCharacters",
                    "y " + kTwoByteId + "\n",
                    {expect(kTwoByteId), send("c")},
                    kAskRoom + kAskId + "Right length\nConnecting to room " + kTwoByteId + "\n" +
                        kCreated + kUsernameStart + kNameEof,
                    1,
                    kTwoByteId},
        SessionCase{"EndOfInputAtRoomId",
                    "y\n" + std::string(5, 'a') + "\n",
                    {},
                    kAskRoom + kAskId + kWrongLength + kAskId + "Error while reading CMDIN: EOF\n",
                    1,
                    ""}),
    nameOf);

// Leading zero bytes are skipped and the first other byte decides, in lower case only: "c" ignores
// what follows, "j" takes the rest as the count. A sign is accepted, a blank or a trailing line
// feed is not. The s suffix keeps the zero bytes, where a plain literal would end at the first.
INSTANTIATE_TEST_SUITE_P(
    RoomReply, DialogueTest,
    ::testing::Values(
        roomReply("Created", "c", kCreated), roomReply("CreatedWithMore", "cxyz", kCreated),
        roomReply("ZeroBytesBeforeC", "\0\0c"s, kCreated),
        roomReply("Joined12", "j12", "Joined existing room (members online: 12)\n"),
        roomReply("JoinedPlus3", "j+3", "Joined existing room (members online: 3)\n"),
        roomReply("JoinedMinus1", "j-1", "Joined existing room (members online: -1)\n"),
        roomReply("JoinedWithoutCount", "j", countFailure("not a decimal integer: \"\"")),
        roomReply("JoinedBlankCount", "j 5", countFailure("not a decimal integer: \" 5\"")),
        // The server's bytes are quoted like a C string, never printed raw.
        roomReply("JoinedCountWithLineFeed", "j12\n",
                  countFailure(R"(not a decimal integer: "12\n")")),
        roomReply("JoinedCountWithEscape", "j\x1b[2J",
                  countFailure(R"(not a decimal integer: "\x1b[2J")")),
        badRoomReply("UpperJ", "J5"), badRoomReply("OtherByte", "x"),
        badRoomReply("OnlyZeroBytes", std::string(16, '\0')),
        withError(SessionCase{"ServerClosesInsteadOfReply",
                              "y " + R + "\n",
                              {expect(R), closeNotify()},
                              kKnownRoom + "Error while waiting response from the server: EOF",
                              1,
                              R},
                  kSetUpEndedHint)),
    nameOf);

// A reply that starts with "e" refuses the name; "ok" and even a single zero byte claim it. Names
// on one input line serve successive attempts, so "ann bob" answers two prompts. The received
// bytes are the ID and the names run together, with no separator between them.
INSTANTIATE_TEST_SUITE_P(
    Username, DialogueTest,
    ::testing::Values(withError(SessionCase{"TakenTwiceThenClaimed",
                                            "y " + R + "\nann bob\ncid\n",
                                            {expect(R), send("c"), expect("ann"), send("e"),
                                             expect("bob"), send("err"), expect("cid"), send("ok")},
                                            kKnownRoom + kCreated + kUsernameStart + taken("ann") +
                                                taken("bob") + claimed("cid"),
                                            0,
                                            R + "ann" + "bob" + "cid"},
                                kNameRefusedHint),  // once a run
                      SessionCase{"ZeroByteReplyClaims",
                                  "y " + R + "\nann\n",
                                  {expect(R), send("c"), expect("ann"), send("\0"s)},
                                  kKnownRoom + kCreated + kUsernameStart + claimed("ann"),
                                  0,
                                  R + "ann"},
                      // The room read takes 16 bytes; the 4 left over are the username reply.
                      withError(SessionCase{"LongRoomReplyFeedsUsernameReply",
                                            "y " + R + "\nann bob\n",
                                            {expect(R), send("c" + std::string(15, 'z') + "eabc"),
                                             expect("ann"), expect("bob"), send("ok")},
                                            kKnownRoom + kCreated + kUsernameStart + taken("ann") +
                                                claimed("bob"),
                                            0,
                                            R + "ann" + "bob"},
                                kNameRefusedHint),
                      withError(SessionCase{"ServerClosesInsteadOfUsernameReply",
                                            "y " + R + "\nann\n",
                                            {expect(R), send("c"), expect("ann"), closeNotify()},
                                            kKnownRoom + kCreated + kUsernameStart + kAskName +
                                                kChecking +
                                                "Error while reading response from server: EOF\n",
                                            1,
                                            R + "ann"},
                                kSetUpEndedHint)),
    nameOf);

// A new room: the ID printed is the ID the server received.
class NewRoomTest : public ::testing::TestWithParam<std::string> {};

TEST_P(NewRoomTest, GeneratedIdIsShownAndSent) {
    // The ID is not known before the run, so the script takes whatever 128 bytes arrive, and the
    // expected output stays empty until the run has shown them.
    SessionCase c{"", GetParam() + "\n", {skip(128), send("c")}, "", 1, std::nullopt};
    SessionRun run = runSession(c);
    // Fatal, because the checks below treat the received bytes as one whole ID and nothing else.
    ASSERT_EQ(run.received.size(), 128u);
    const std::string& id = run.received;
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
        std::string::npos);
    c.expected = kAskRoom + "Generating new room ID...\nConnecting to room " + id + "\n" +
                 kCreated + kUsernameStart + kNameEof;
    // Checks the run already made. A second run would generate another ID and not match the text
    // built from this one.
    checkSession(c, run);
}

// A capital "Y" is not a yes: it makes a new room just as "n" does.
INSTANTIATE_TEST_SUITE_P(Answers, NewRoomTest, ::testing::Values("Y", "n", "no", "x"));

}  // namespace
