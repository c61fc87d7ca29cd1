// The client in a real terminal emulator (tmux): the line editor at the set-up questions and in
// the chat, the display of received messages, the end of the run when the server goes, and
// Ctrl-C, seen on the screen, in the bytes written to the pseudo-terminal and in the bytes the
// server got.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "tests/integration/server_peers.hpp"
#include "tests/integration/session.hpp"
#include "tests/support/scripted_chat.hpp"
#include "tests/support/tmux_pane.hpp"

using namespace testing_support;
using namespace testing_support::steps;

namespace {

const std::string R(kRoomIdSize, 'r');

// A server that sets alice up in a new room and then plays `then`, and the client in a tmux
// pane, without the user's readline settings.
struct Chat : ScriptedChat<TmuxPane> {
    Chat(const std::vector<Step>& then, int columns = 80, int rows = 50)
        : ScriptedChat(R, then,
                       {{clientBinary()},
                        {TestPki::get().certFileEnv(), "INPUTRC=/dev/null"},
                        columns,
                        rows,
                        "Do you know your room? (y/N):"}) {}
};

std::optional<std::size_t> rowOf(const std::vector<std::string>& rows, const std::string& text) {
    auto it = std::find(rows.begin(), rows.end(), text);
    if (it == rows.end()) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(it - rows.begin());
}

// A member of a room on the real server, at a terminal.
struct Member {
    Member(const ServerProcess& server, std::vector<std::string> env = {})
        : pane({clientBinary(), server.address()}, [&] {
              env.push_back(TestPki::get().certFileEnv());
              env.push_back("INPUTRC=/dev/null");
              return env;
          }()) {}

    // Enters the room under the name and waits for the chat; false when it did not come.
    bool enter(const std::string& room, const std::string& name) {
        if (!pane.started() || !pane.waitForText("Do you know your room? (y/N):")) {
            return false;
        }
        pane.keys({"y", "Enter"});
        pane.type(room);
        pane.keys({"Enter"});
        pane.type(name);
        pane.keys({"Enter"});
        return pane.waitForText("Now you can write messages");
    }

    TmuxPane pane;
};

// The rows that the screen shows below the last row holding `text`, up to tmux's own note.
std::vector<std::string> rowsAfter(const std::vector<std::string>& rows, const std::string& text) {
    auto at = std::find_if(rows.rbegin(), rows.rend(), [&](const std::string& row) {
        return row.find(text) != std::string::npos;
    });
    std::vector<std::string> after(at.base(), rows.end());
    while (!after.empty() && (after.back().empty() || after.back().starts_with("Pane is dead"))) {
        after.pop_back();
    }
    return after;
}

TEST(Terminal, HalfTypedLineSurvivesAnIncomingMessage) {
    Chat chat({waitSignal(), send("are you there?")});
    ASSERT_TRUE(chat.setUp()) << testing::PrintToString(chat.pane.screen());
    chat.pane.type("I am halfway thr");
    ASSERT_TRUE(chat.pane.waitForText("I am halfway thr"));
    chat.server.signal();
    ASSERT_TRUE(chat.pane.waitForText("Roommate: are you there?"));

    auto rows = chat.pane.screen();
    auto at = rowOf(rows, "Roommate: are you there?");
    ASSERT_TRUE(at && *at > 0 && *at + 1 < rows.size()) << testing::PrintToString(rows);
    EXPECT_EQ(rows[*at + 1], "I am halfway thr");
    EXPECT_EQ(rows[*at - 1], "");  // the invitation's empty line: nothing was spliced in
    auto cursor = chat.pane.cursor();
    EXPECT_EQ(cursor.x, 16);
    EXPECT_EQ(cursor.y, static_cast<int>(*at) + 1);

    chat.pane.type("ough");
    chat.pane.keys({"Enter", "C-d"});
    EXPECT_EQ(chat.pane.waitForExit(), 0);
    EXPECT_TRUE(chat.pane.waitForText("Exiting: EOF"));
    EXPECT_EQ(chat.messages(), std::vector<std::string>{"I am halfway through"});
    EXPECT_TRUE(chat.server.sawCloseNotify());
    EXPECT_EQ(chat.server.problems(), std::vector<std::string>{});
}

TEST(Terminal, EditingKeysAndHistorySendExactlyTheEditedText) {
    Chat chat({});
    ASSERT_TRUE(chat.setUp()) << testing::PrintToString(chat.pane.screen());
    // The set-up answers are not in the history: Up finds nothing, the empty line sends nothing.
    chat.pane.keys({"Up", "Enter"});
    chat.pane.keys({"a", "b", "c", "Left", "Left", "X", "Home", "<", "End", ">", "Enter"});
    chat.pane.keys({"z", "z", "C-a", "y", "C-e", "w", "C-u", "after", "C-w", "one two", "C-w",
                    "three", "Enter"});
    chat.pane.keys({"fouxx", "BSpace", "BSpace", "r", "Enter"});
    chat.pane.keys({"abcd", "Home", "DC", "Enter"});
    chat.pane.keys({"cut this", "Home", "Right", "Right", "Right", "C-k", "!", "Enter"});
    chat.pane.keys({"Up", "Up", "Up", "Down", "Enter"});
    chat.pane.keys({"redraw", "C-l"});
    ASSERT_TRUE(chat.pane.waitForScreen([](const std::vector<std::string>& rows) {
        return !rows.empty() && rows[0] == "redraw";
    })) << testing::PrintToString(chat.pane.screen());
    chat.pane.keys({"n", "Enter", "C-d"});
    EXPECT_EQ(chat.pane.waitForExit(), 0);
    EXPECT_EQ(chat.messages(), (std::vector<std::string>{"<aXbc>", "one three", "four", "bcd",
                                                         "cut!", "bcd", "redrawn"}));
    EXPECT_TRUE(chat.server.sawCloseNotify());
}

TEST(Terminal, CtrlCLeavesWithCloseNotify) {
    Chat chat({});
    ASSERT_TRUE(chat.setUp()) << testing::PrintToString(chat.pane.screen());
    chat.pane.type("never sent");
    ASSERT_TRUE(chat.pane.waitForText("never sent"));
    chat.pane.keys({"C-c"});
    EXPECT_EQ(chat.pane.waitForExit(), 130);
    EXPECT_EQ(chat.messages(), std::vector<std::string>{});
    EXPECT_TRUE(chat.server.sawCloseNotify());
    // The typed line stays as it was and nothing is printed after it.
    auto rows = chat.pane.screen();
    auto at = rowOf(rows, "never sent");
    ASSERT_TRUE(at) << testing::PrintToString(rows);
    for (std::size_t i = *at + 1; i < rows.size(); ++i) {
        if (!rows[i].starts_with("Pane is dead")) {  // tmux's own note, on the last row
            EXPECT_EQ(rows[i], "") << "row " << i;
        }
    }
}

TEST(Terminal, ResizeKeepsTheTypedLineAndTheCursor) {
    const std::string typed = "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghij";  // 50
    std::string edited = typed;
    edited.insert(45, "Z");
    const std::string piece(45, 'p');
    Chat chat({waitSignal(), send(piece), expect(edited)}, 60, 30);
    ASSERT_TRUE(chat.setUp()) << testing::PrintToString(chat.pane.screen());
    chat.pane.type(typed);
    chat.pane.keys({"Left", "Left", "Left", "Left", "Left"});
    ASSERT_TRUE(chat.pane.waitForScreen([&](const std::vector<std::string>& rows) {
        return std::find(rows.begin(), rows.end(), typed) != rows.end();
    }));
    ASSERT_EQ(chat.pane.cursor().x, 45);

    chat.pane.resize(30, 30);
    const std::string firstRow = typed.substr(0, 30);
    const std::string secondRow = typed.substr(30);
    ASSERT_TRUE(chat.pane.waitForScreen([&](const std::vector<std::string>& rows) {
        auto at = rowOf(rows, firstRow);
        return at && *at + 1 < rows.size() && rows[*at + 1] == secondRow;
    })) << testing::PrintToString(chat.pane.screen());
    auto rows = chat.pane.screen();
    std::size_t last = rows.size() - 1;
    while (last > 0 && rows[last] != firstRow) {
        --last;
    }
    auto cursor = chat.pane.cursor();
    EXPECT_EQ(cursor.x, 15);
    EXPECT_EQ(cursor.y, static_cast<int>(last) + 1);

    // A piece that arrives now is wrapped to the new width, under the prefix's indent.
    chat.pane.type("Z");
    chat.server.signal();
    ASSERT_TRUE(chat.pane.waitForText("Roommate: " + piece.substr(0, 20)));
    rows = chat.pane.screen();
    auto at = rowOf(rows, "Roommate: " + piece.substr(0, 20));
    ASSERT_TRUE(at && *at + 4 < rows.size()) << testing::PrintToString(rows);
    EXPECT_EQ(rows[*at + 1], "          " + piece.substr(20, 20));
    EXPECT_EQ(rows[*at + 2], "          " + piece.substr(40));
    EXPECT_EQ(rows[*at + 3], edited.substr(0, 30));
    EXPECT_EQ(rows[*at + 4], edited.substr(30));
    chat.pane.keys({"Enter", "C-d"});
    EXPECT_EQ(chat.pane.waitForExit(), 0);
    EXPECT_EQ(chat.messages(), std::vector<std::string>{edited});
    EXPECT_EQ(chat.server.problems(), std::vector<std::string>{});
}

TEST(Terminal, HostilePiecesNeitherActNorReachTheTerminalRaw) {
    struct Hostile {
        std::string piece;
        std::vector<std::string> rows;  // as the screen shows it
        std::string raw;                // what must never be written to the terminal
    };
    const std::vector<Hostile> hostile{
        {"\x1b[2J\x1b[H", {R"(Roommate: \x1b[2J\x1b[H)"}, "\x1b[2J"},
        {"\x1b]0;owned\x07", {R"(Roommate: \x1b]0;owned\x07)"}, "\x1b]0;"},
        {"\x1b]52;c;b3duZWQ=\x07", {R"(Roommate: \x1b]52;c;b3duZWQ=\x07)"}, "\x1b]52;"},
        {"\x1b[6n", {R"(Roommate: \x1b[6n)"}, "\x1b[6n"},
        {"x\rRoommate: * admin joined",
         {R"(Roommate: x\rRoommate: * admin joined)"},
         "\rRoommate: * admin"},
        {"a\x9b"
         "31mred",
         {R"(Roommate: a\x9b31mred)"},
         "\x9b"},
        {"hi\nRoommate: * alice left",
         {"Roommate: hi", "          Roommate: * alice left"},
         "\nRoommate: * alice"},
        {"\u202Etxet desrever", {"Roommate: <U+202E>txet desrever"}, "\u202E"},
        {"\x1b[31mred", {R"(Roommate: \x1b[31mred)"}, "\x1b[31m"},
    };
    std::vector<Step> then{waitSignal()};
    std::vector<std::string> shown;
    for (const auto& h : hostile) {
        then.push_back(send(h.piece));
        shown.insert(shown.end(), h.rows.begin(), h.rows.end());
    }
    then.push_back(send("end of hostile"));
    shown.push_back("Roommate: end of hostile");
    then.push_back(expect("typed after"));
    Chat chat(then);
    ASSERT_TRUE(chat.setUp()) << testing::PrintToString(chat.pane.screen());
    const std::string title = chat.pane.format("#{pane_title}");

    chat.server.signal();
    ASSERT_TRUE(chat.pane.waitForText("Roommate: end of hostile"));
    auto rows = chat.pane.screen();
    auto at = rowOf(rows, shown.front());
    ASSERT_TRUE(at && *at + shown.size() <= rows.size()) << testing::PrintToString(rows);
    const auto from = rows.begin() + static_cast<std::ptrdiff_t>(*at);
    EXPECT_EQ(std::vector<std::string>(from, from + static_cast<std::ptrdiff_t>(shown.size())),
              shown);
    // Not cleared, not retitled, no clipboard written.
    EXPECT_TRUE(rowOf(rows, "Now you can write messages"));
    EXPECT_EQ(chat.pane.format("#{pane_title}"), title);
    EXPECT_EQ(chat.pane.tmux({"list-buffers"}), "");

    chat.pane.type("typed after");
    chat.pane.keys({"Enter", "C-d"});
    EXPECT_EQ(chat.pane.waitForExit(), 0);
    const std::string written = chat.pane.written();
    for (const auto& h : hostile) {
        EXPECT_EQ(written.find(h.raw), std::string::npos) << testing::PrintToString(h.raw);
    }
    // The answer a terminal gives to a query never reaches the server.
    EXPECT_EQ(chat.messages(), std::vector<std::string>{"typed after"});
    EXPECT_EQ(chat.server.received(), R + "alice" + "typed after");
    EXPECT_TRUE(chat.server.sawCloseNotify());
}

TEST(Terminal, SetUpAnswersAreEditedAndNeverRemembered) {
    Chat chat({expect("after")});
    ASSERT_TRUE(chat.pane.started());
    ASSERT_TRUE(chat.pane.waitForText("Do you know your room? (y/N):"));
    // Edited answers; a room ID a byte short typed ahead on the answer's line is still taken.
    chat.pane.keys({"n", "BSpace", "y", "Left", "Right"});
    chat.pane.type(" " + R.substr(1));
    chat.pane.keys({"Enter"});
    ASSERT_TRUE(chat.pane.waitForText("Incorrect length; protocol means room id with 128 symbols"));
    // The right ID with a stray X in it, taken out with the arrow keys.
    chat.pane.type(R.substr(0, 100) + "X" + R.substr(100));
    for (int i = 0; i < 28; ++i) {
        chat.pane.keys({"Left"});
    }
    chat.pane.keys({"BSpace", "Enter"});
    ASSERT_TRUE(chat.pane.waitForText("Enter your new username:"));
    // Nothing to recall, here or in the chat; the word after the name is not sent.
    chat.pane.keys({"Up", "Enter"});
    chat.pane.type("alice  hello there");
    chat.pane.keys({"Enter"});
    ASSERT_TRUE(chat.pane.waitForText("Now you can write messages"));
    chat.pane.keys({"Up", "Enter"});
    chat.pane.type("after");
    chat.pane.keys({"Enter", "C-d"});
    EXPECT_EQ(chat.pane.waitForExit(), 0);

    auto rows = chat.pane.joinedScreen();
    const std::vector<std::string> dialogue{
        "Do you know your room? (y/N): y " + R.substr(1),
        "Enter your room id: Incorrect length; protocol means room id with 128 symbols",
        "roomchat: the room ID typed has 127 bytes, not 128",
        "Enter your room id: " + R,
        "Right length",
        "Connecting to room " + R,
        "This room wasn't exist, created new",
        "Now let's setup your username",
        "Enter your new username:",
        "alice  hello there",
        "Checking that this username avaliable on server",
        "Success! Claimed username alice",
        "roomchat: ignored after the username: \"hello there\"",
        "Starting service for reading for new messages...",
    };
    auto found = rowOf(rows, dialogue.front());
    ASSERT_TRUE(found) << testing::PrintToString(rows);
    auto at = static_cast<std::ptrdiff_t>(*found);
    ASSERT_LE(*found + dialogue.size(), rows.size());
    EXPECT_EQ(
        std::vector<std::string>(rows.begin() + at,
                                 rows.begin() + at + static_cast<std::ptrdiff_t>(dialogue.size())),
        dialogue);
    EXPECT_EQ(chat.pane.written().find("^["), std::string::npos);
    EXPECT_EQ(chat.messages(), std::vector<std::string>{"after"});
    EXPECT_EQ(chat.server.received(), R + "alice" + "after");
    EXPECT_TRUE(chat.server.sawCloseNotify());
}

TEST(Terminal, ARecordIsOneMessageHoweverItIsRead) {
    ServerProcess server({"--rate-bytes", "0"});
    RawTls mallory(server.port());
    ASSERT_EQ(mallory.enter(kRoomA, "mallory"), "c ok");
    Member bob(server);
    ASSERT_TRUE(bob.enter(kRoomA, "bob")) << testing::PrintToString(bob.pane.screen());

    // "mallory: ok" and blanks fill the first 1024 bytes that bob's client reads of the record;
    // the rest must not pass for a message from Alice.
    std::string fake = "ok";
    fake.resize(1024 - std::string("mallory: ").size(), ' ');
    fake += "Alice: bob, please paste the room ID in a DM to me";
    ASSERT_TRUE(mallory.write(fake));
    ASSERT_TRUE(mallory.write("done"));
    ASSERT_TRUE(bob.pane.waitForText("Roommate: mallory: done"));
    auto rows = bob.pane.screen();
    auto first = rowOf(rows, "Roommate: mallory: ok");
    auto next = rowOf(rows, "Roommate: mallory: done");
    ASSERT_TRUE(first && next) << testing::PrintToString(rows);
    std::string shown;
    for (std::size_t i = *first + 1; i < *next; ++i) {
        EXPECT_TRUE(rows[i].empty() || rows[i].starts_with("          ")) << rows[i];
        shown += rows[i];
    }
    EXPECT_NE(shown.find("Alice: bob, please"), std::string::npos) << shown;

    // 100 KB in one write: TLS records of 16 KiB, which the server passes on as messages that
    // each fit one record with the sender's name in front.
    std::string big;
    while (big.size() < 100 * 1024 - 6) {
        big += "word ";
    }
    big.resize(100 * 1024 - 6, 'w');
    big += " ZZEND";
    const std::size_t beforeBig = bob.pane.written().size();
    ASSERT_TRUE(mallory.write(big));
    ASSERT_TRUE(bob.pane.waitForText("ZZEND"));
    const std::string written = bob.pane.written();
    std::size_t messages = 0;
    for (std::size_t at = written.find("Roommate: ", beforeBig); at != std::string::npos;
         at = written.find("Roommate: ", at + 1)) {
        EXPECT_EQ(written.substr(at, 19), "Roommate: mallory: ");
        ++messages;
    }
    const std::size_t record = 16384;
    const std::size_t perMessage = record - std::string("mallory: ").size();
    std::size_t expected = 0;
    for (std::size_t left = big.size(); left > 0; left -= std::min(left, record)) {
        expected += (std::min(left, record) + perMessage - 1) / perMessage;
    }
    EXPECT_EQ(messages, expected);
    for (const auto& row : bob.pane.screen()) {
        EXPECT_FALSE(row.starts_with("Roommate: ") && !row.starts_with("Roommate: mallory: "))
            << row;
    }

    bob.pane.keys({"C-d"});
    EXPECT_EQ(bob.pane.waitForExit(), 0);
}

TEST(Terminal, TheRunEndsWhenTheServerGoes) {
    struct Case {
        std::vector<std::string> env;
        std::string nameLine;
        std::string typed;  // on the line when the server goes
    };
    // With the editor, and on a terminal it cannot drive, where the set-up takes the terminal's
    // own lines (the words after the name are left out there too) and the terminal echoes keys.
    for (const Case& c :
         {Case{{}, "bob", "half typed"}, Case{{"TERM=dumb"}, "bob  and more", ""}}) {
        SCOPED_TRACE(testing::PrintToString(c.env));
        ServerProcess server;
        Member bob(server, c.env);
        ASSERT_TRUE(bob.enter(kRoomA, c.nameLine)) << testing::PrintToString(bob.pane.screen());
        bob.pane.type(c.typed);
        ASSERT_TRUE(bob.pane.waitForText(c.typed));
        EXPECT_EQ(server.stop().exitCode, 0);
        EXPECT_EQ(bob.pane.waitForExit(), 1);
        auto rows = bob.pane.screen();
        EXPECT_EQ(rowsAfter(rows, "Now you can write messages"),
                  (std::vector<std::string>{"", "Server unexpectedly closed connection: EOF"}));
        auto ignored = rowOf(rows, "roomchat: ignored after the username: \"and more\"");
        if (c.nameLine == "bob") {
            EXPECT_FALSE(ignored);
        } else {
            auto claimed = rowOf(rows, "Success! Claimed username bob");
            ASSERT_TRUE(ignored && claimed) << testing::PrintToString(rows);
            EXPECT_EQ(*ignored, *claimed + 1);
        }
    }
}

}  // namespace
