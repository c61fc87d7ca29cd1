// roomchat.exe's console as a person sees it, under wine: the Windows line editor over a fake
// console (key records in, the VT bytes it writes out), and the whole program in a pseudo
// console, whose VT stream is what wine's console host draws from its own screen buffer. Both
// streams go to the same screen model (pyte); the cases are the Linux terminal tests' (tmux).
// Where the fake console's screen is right and the pseudo console's is not, the fault is
// wine's.
//
// Run only by the Windows tree's ctest, which names the programs (console_pane.hpp); elsewhere
// the cases are skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>

#include "tests/support/client_process.hpp"
#include "tests/support/console_pane.hpp"
#include "tests/support/scripted_chat.hpp"
#include "tests/support/scripted_server.hpp"

using namespace testing_support;
using namespace testing_support::steps;

namespace {

const std::string R(128, 'r');
const std::string kInvitation = "Now you can write messages";

#define REQUIRE_CONSOLE_PROGRAMS()                                                   \
    if (!consoleProgramsGiven()) {                                                   \
        GTEST_SKIP() << "run by the Windows tree's ctest, which names roomchat.exe"; \
    }

// The rows below the last row holding `text`, without the empty rows at the end.
std::vector<std::string> rowsAfter(const std::vector<std::string>& rows, const std::string& text) {
    auto at = std::find_if(rows.rbegin(), rows.rend(), [&](const std::string& row) {
        return row.find(text) != std::string::npos;
    });
    std::vector<std::string> after(at.base(), rows.end());
    while (!after.empty() && after.back().empty()) {
        after.pop_back();
    }
    return after;
}

std::optional<int> rowOf(const std::vector<std::string>& rows, const std::string& text) {
    auto it = std::find_if(rows.rbegin(), rows.rend(), [&](const std::string& row) {
        return row.find(text) != std::string::npos;
    });
    if (it == rows.rend()) {
        return std::nullopt;
    }
    return static_cast<int>(rows.rend() - it) - 1;
}

std::string print(const Screen& screen) {
    std::string out = "\n";
    for (const auto& row : screen.rows) {
        out += "|" + row + "|\n";
    }
    return out + "cursor " + std::to_string(screen.cursorX) + "," + std::to_string(screen.cursorY) +
           "\n";
}

// What the script's keys are in editor_screen's notation: <Name> for a named key.
std::string scriptKeys(const std::vector<std::string>& keys) {
    static const std::vector<std::string> named{"Left",   "Right", "Home",  "End", "Up", "Down",
                                                "BSpace", "DC",    "Enter", "C-d", "C-z"};
    std::string out;
    for (const auto& key : keys) {
        out += std::find(named.begin(), named.end(), key) != named.end() ? "<" + key + ">" : key;
    }
    return out;
}

std::vector<std::string> linesReturned(const std::string& notes) {
    std::vector<std::string> lines;
    std::istringstream in(notes);
    for (std::string note; std::getline(in, note);) {
        if (note.starts_with("line: ")) {
            lines.push_back(note.substr(6));
        }
    }
    return lines;
}

// One screen case: keys typed in the chat (and a message arriving, a resize), the rows then
// shown under the invitation to write, the cursor there, and the message that Enter then sends.
struct ScreenCase {
    const char* name;
    std::vector<std::string> keys;
    std::vector<std::string> rows;  // below "Now you can write messages", its empty row first
    int cursorX;
    int cursorRow;  // counted from the invitation's row
    std::string sent;
    std::string message = "";             // arrives after the keys, when not empty
    std::vector<std::string> after = {};  // keys after the message
    int resizeTo = 0;                     // the console's new width after the keys, when not 0
    const char* notUnderWine = nullptr;   // why the pseudo console cannot run it
    int columns = 40;
};

const std::string kLong = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";  // 50

std::vector<ScreenCase> screenCases() {
    const std::string wide = std::string(39, 'a') + "中";
    return {
        {.name = "TypedText",
         .keys = {"hello there"},
         .rows = {"", "hello there"},
         .cursorX = 11,
         .cursorRow = 2,
         .sent = "hello there"},
        {.name = "LeftRightInTheMiddle",
         .keys = {"abc", "Left", "Left", "X", "Right", "Y"},
         .rows = {"", "aXbYc"},
         .cursorX = 4,
         .cursorRow = 2,
         .sent = "aXbYc"},
        {.name = "HomeAndEnd",
         .keys = {"bcd", "Home", "a", "End", "e"},
         .rows = {"", "abcde"},
         .cursorX = 5,
         .cursorRow = 2,
         .sent = "abcde"},
        {.name = "BackspaceAndDeleteInTheMiddle",
         .keys = {"abcdef", "Left", "Left", "BSpace", "DC"},
         .rows = {"", "abcf"},
         .cursorX = 3,
         .cursorRow = 2,
         .sent = "abcf"},
        {.name = "BackspaceAtTheStartDeleteAtTheEnd",
         .keys = {"ab", "Home", "BSpace", "End", "DC"},
         .rows = {"", "ab"},
         .cursorX = 2,
         .cursorRow = 2,
         .sent = "ab"},
        {.name = "ALineLongerThanTheWidth",
         .keys = {kLong},
         .rows = {"", kLong.substr(0, 40), kLong.substr(40)},
         .cursorX = 10,
         .cursorRow = 3,
         .sent = kLong},
        {.name = "ALineLongerThanTheWidthEditedAtItsStart",
         .keys = {kLong, "Home", "X"},
         .rows = {"", "X" + kLong.substr(0, 39), kLong.substr(39)},
         .cursorX = 1,
         .cursorRow = 2,
         .sent = "X" + kLong},
        {.name = "ALineThatFillsItsRow",
         .keys = {kLong.substr(0, 40)},
         .rows = {"", kLong.substr(0, 40)},
         .cursorX = 0,
         .cursorRow = 3,
         .sent = kLong.substr(0, 40),
         .notUnderWine = "wine's own line input (no editor there, see editorAvailable) leaves "
                         "the cursor of a full row elsewhere than at the next row's start"},
        {.name = "HistoryUpAndDown",
         .keys = {"first", "Enter", "second", "Enter", "Up", "Up", "Up", "Down"},
         .rows = {"", "first", "second", "second"},
         .cursorX = 6,
         .cursorRow = 4,
         .sent = "second",
         .notUnderWine = "wine's own line input (no editor there) keeps a history of its own, "
                         "the set-up answers in it"},
        {.name = "WideCharacters",
         .keys = {"中文😀x"},
         .rows = {"", "中文😀x"},
         .cursorX = 7,
         .cursorRow = 2,
         .sent = "中文😀x",
         .notUnderWine = "wine's console host shows a character beyond the BMP (the emoji) as "
                         "two replacement characters"},
        {.name = "AWideCharacterThatDoesNotFitAtTheRowsEnd",
         .keys = {wide},
         .rows = {"", wide.substr(0, 39), "中"},
         .cursorX = 2,
         .cursorRow = 3,
         .sent = wide,
         .notUnderWine = "wine's own line input (no editor there) puts a wide character into "
                         "a row's last cell, cut in half"},
        // The screen model composes the mark with its letter into one character.
        {.name = "ACombiningMark",
         .keys = {"e\u0301t"},
         .rows = {"", "\u00e9t"},
         .cursorX = 2,
         .cursorRow = 2,
         .sent = "e\u0301t"},
        {.name = "AMessageAboveAHalfTypedLine",
         .keys = {"I am halfway thr"},
         .rows = {"", "Roommate: are you there?", "I am halfway through"},
         .cursorX = 20,
         .cursorRow = 3,
         .sent = "I am halfway through",
         .message = "are you there?",
         .after = {"ough"},
         .notUnderWine = "wine's own line input (no editor there) cannot draw a typed line "
                         "again under a message"},
        {.name = "ResizeKeepsTheLineAndTheCursor",
         .keys = {kLong, "Left", "Left", "Left", "Left", "Left"},
         .rows = {"", kLong.substr(0, 30), kLong.substr(30)},
         .cursorX = 15,
         .cursorRow = 3,
         .sent = kLong,
         .resizeTo = 30,
         .notUnderWine = "wine's ResizePseudoConsole is a stub (E_NOTIMPL); the fake console's "
                         "resize record stands in",
         .columns = 60},
    };
}

class ConsoleScreen : public ::testing::TestWithParam<ScreenCase> {};

// The editor's own bytes, over the fake console.
TEST_P(ConsoleScreen, FakeConsole) {
    REQUIRE_CONSOLE_PROGRAMS();
    const ScreenCase& c = GetParam();
    std::string script = "columns " + std::to_string(c.columns) +
                         "\nstart chat\nsay Starting service for reading for new "
                         "messages...\\n\\nNow you can write messages\\n\\n\n";
    script += "keys " + scriptKeys(c.keys) + "\n";
    if (c.resizeTo != 0) {
        script += "resize " + std::to_string(c.resizeTo) + "\n";
    }
    if (!c.message.empty()) {
        script += "message " + c.message + "\n";
    }
    if (!c.after.empty()) {
        script += "keys " + scriptKeys(c.after) + "\n";
    }
    FakeConsoleRun before = runFakeConsole(script);
    ASSERT_EQ(before.exitCode, 0) << before.notes;
    Screen screen = screenOf(before.drawn, c.columns, 24);
    const auto at = rowOf(screen.rows, kInvitation);
    ASSERT_TRUE(at) << print(screen);
    EXPECT_EQ(rowsAfter(screen.rows, kInvitation), c.rows) << print(screen);
    EXPECT_EQ(screen.cursorX, c.cursorX) << print(screen);
    EXPECT_EQ(screen.cursorY, *at + c.cursorRow) << print(screen);

    FakeConsoleRun sent = runFakeConsole(script + "keys <Enter>\n");
    auto lines = linesReturned(sent.notes);
    ASSERT_FALSE(lines.empty()) << sent.notes;
    EXPECT_EQ(lines.back(), c.sent);
}

// The program in wine's pseudo console, against a scripted server.
TEST_P(ConsoleScreen, PseudoConsole) {
    REQUIRE_CONSOLE_PROGRAMS();
    const ScreenCase& c = GetParam();
    if (c.notUnderWine != nullptr) {
        GTEST_SKIP() << c.notUnderWine;
    }
    std::vector<Step> script{handshake(), expect(R), send("c"), expect("alice"), send("ok")};
    if (!c.message.empty()) {
        script.push_back(waitSignal());
        script.push_back(send(c.message));
    }
    script.push_back(expect(c.sent));
    ScriptedServer server(script);
    ConsolePane pane({server.address()}, {TestPki::get().certFileEnv()}, c.columns, 24);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.waitForText("(y/N):")) << print(pane.screen());
    pane.keys({"y", "Enter"});
    pane.type(R);
    pane.keys({"Enter", "alice", "Enter"});
    ASSERT_TRUE(pane.waitForText(kInvitation)) << print(pane.screen());
    pane.keys(c.keys);
    if (!c.message.empty()) {
        ASSERT_TRUE(pane.waitForText(c.keys.back())) << print(pane.screen());
        server.signal();
        ASSERT_TRUE(pane.waitForText("Roommate: " + c.message)) << print(pane.screen());
        pane.keys(c.after);
    }
    const bool shown = pane.waitForScreen([&](const Screen& s) {
        auto at = rowOf(s.rows, kInvitation);
        return at && rowsAfter(s.rows, kInvitation) == c.rows && s.cursorX == c.cursorX &&
               s.cursorY == *at + c.cursorRow;
    });
    EXPECT_TRUE(shown) << print(pane.screen()) << testing::PrintToString(pane.written());
    pane.keys({"Enter", "C-z", "Enter"});
    EXPECT_EQ(pane.waitForExit(), 0);
    server.finish();
    auto pieces = server.pieces();
    ASSERT_GE(pieces.size(), 2u);
    EXPECT_EQ(pieces.back(), c.sent);
    EXPECT_TRUE(server.sawCloseNotify());
}

INSTANTIATE_TEST_SUITE_P(Cases, ConsoleScreen, ::testing::ValuesIn(screenCases()),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

namespace {

// The set-up questions, each drawn once with its answer after it.
TEST(ConsoleSetUp, EachPromptIsDrawnOnce) {
    REQUIRE_CONSOLE_PROGRAMS();
    const std::vector<std::string> expected{"Do you know your room? (y/N): y",
                                            "Enter your room id: abc"};
    FakeConsoleRun fake = runFakeConsole(
        "columns 80\nstart setup\nask Do you know your room? (y/N): \nkeys y<Enter>\n"
        "ask Enter your room id: \nkeys abc<Enter>\n");
    ASSERT_EQ(fake.exitCode, 0) << fake.notes;
    Screen drawn = screenOf(fake.drawn, 80, 24);
    ASSERT_GE(drawn.rows.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(drawn.rows.begin(), drawn.rows.begin() + 2), expected)
        << print(drawn);
    EXPECT_EQ(linesReturned(fake.notes), (std::vector<std::string>{"y", "abc"}));

    ScriptedServer server({handshake(), expect(R), send("c"), expect("alice"), send("ok")});
    ConsolePane pane({server.address()}, {TestPki::get().certFileEnv()}, 80, 24);
    ASSERT_TRUE(pane.started());
    ASSERT_TRUE(pane.waitForText("(y/N):")) << print(pane.screen());
    pane.keys({"y", "Enter"});
    ASSERT_TRUE(pane.waitForText("Enter your room id:")) << print(pane.screen());
    pane.type(R);
    pane.keys({"Enter", "alice", "Enter"});
    ASSERT_TRUE(pane.waitForText(kInvitation)) << print(pane.screen());
    Screen shown = pane.screen();
    EXPECT_EQ(std::count_if(shown.rows.begin(), shown.rows.end(),
                            [](const std::string& row) {
                                return row.find("know your room") != std::string::npos;
                            }),
              1)
        << print(shown);
    EXPECT_TRUE(rowOf(shown.rows, expected.front())) << print(shown);
    EXPECT_EQ(shown.rows[static_cast<std::size_t>(*rowOf(shown.rows, "know your room"))],
              expected.front())
        << print(shown);
    pane.keys({"C-z", "Enter"});
    EXPECT_EQ(pane.waitForExit(), 0);
}

// A chat in the pseudo console, with the server's script after the set-up.
struct ConsoleChat : ScriptedChat<ConsolePane> {
    explicit ConsoleChat(const std::vector<Step>& then, int columns = 80)
        : ScriptedChat(R, then, {{}, {TestPki::get().certFileEnv()}, columns, 24, "(y/N):"}) {}
};

// Ctrl-C and the console's close end the run at once, with close_notify and nothing printed
// after the typed line.
TEST(ConsoleStops, CtrlCAndTheClosedConsoleLeaveWithCloseNotify) {
    REQUIRE_CONSOLE_PROGRAMS();
    struct Stop {
        const char* name;
        std::function<void(ConsolePane&)> stop;
        int status;
        const char* notUnderWine = nullptr;
    };
    for (const Stop& s :
         {Stop{"Ctrl-C", [](ConsolePane& p) { p.keys({"C-c"}); }, 130,
               "wine's pseudo console hands Ctrl-C (0x03) to the program as a key, not as "
               "CTRL_C_EVENT"},
          Stop{"console closed", [](ConsolePane& p) { p.raiseCloseEvent(); }, 129}}) {
        SCOPED_TRACE(s.name);
        if (s.notUnderWine != nullptr) {
            std::cout << "[ SKIPPED  ] " << s.name << ": " << s.notUnderWine << "\n";
            continue;
        }
        ConsoleChat chat({});
        ASSERT_TRUE(chat.setUp()) << print(chat.pane.screen());
        chat.pane.type("never sent");
        ASSERT_TRUE(chat.pane.waitForText("never sent"));
        s.stop(chat.pane);
        EXPECT_EQ(chat.pane.waitForExit(), s.status);
        EXPECT_EQ(chat.messages(), std::vector<std::string>{});
        EXPECT_TRUE(chat.server.sawCloseNotify());
        EXPECT_EQ(rowsAfter(chat.pane.screen().rows, kInvitation),
                  (std::vector<std::string>{"", "never sent"}));
    }
}

// Wine's own close of a pseudo console raises no CTRL_CLOSE_EVENT: its server passes on Ctrl-C
// and Ctrl-Break only, and once the console's host has ended it ends every process of the
// console with status 0. The handler never runs, and no close_notify can leave. Should a wine
// raise the event, the close is the one above.
TEST(ConsoleStops, WineClosingThePseudoConsole) {
    REQUIRE_CONSOLE_PROGRAMS();
    ConsoleChat chat({});
    ASSERT_TRUE(chat.setUp()) << print(chat.pane.screen());
    chat.pane.close();
    const int status = chat.pane.waitForExit();
    chat.server.finish();
    if (status == 129) {
        EXPECT_TRUE(chat.server.sawCloseNotify());
    } else {
        EXPECT_EQ(status, 0);
        EXPECT_FALSE(chat.server.sawCloseNotify());
        std::cout << "[ NOTE     ] wine ended the program with 0 when its console closed, "
                     "without CTRL_CLOSE_EVENT\n";
    }
}

// The server's end ends the run, as on Linux: its report is the last row. Under wine the
// client reads the console's own edited lines (no editor there), and a half-typed line holds
// that read until Enter: ReadConsoleW cannot be woken, and the console's input is ready at the
// first key, where a Linux terminal's own lines are ready only when whole. So nothing is typed
// here.
TEST(ConsoleStops, TheRunEndsAfterTheServersEnd) {
    REQUIRE_CONSOLE_PROGRAMS();
    ConsoleChat chat({waitSignal(), closeNotify()});
    ASSERT_TRUE(chat.setUp()) << print(chat.pane.screen());
    chat.server.signal();
    EXPECT_EQ(chat.pane.waitForExit(), 1);
    EXPECT_EQ(rowsAfter(chat.pane.screen().rows, kInvitation),
              (std::vector<std::string>{"", "Server unexpectedly closed connection: EOF"}))
        << print(chat.pane.screen());
}

}  // namespace
