#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "client/console.hpp"
#include "client/platform/console_io.hpp"
#include "client/relay.hpp"

using namespace roomchat;

namespace {

// An anonymous pipe whose write end a thread fills and closes, as piped standard input.
class Pipe {
  public:
    explicit Pipe(std::string input) {
        EXPECT_TRUE(CreatePipe(&read_, &write_, nullptr, 0));
        writer_ = std::thread([this, text = std::move(input)] {
            DWORD written = 0;
            EXPECT_TRUE(
                WriteFile(write_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
            CloseHandle(write_);
        });
    }
    ~Pipe() {
        writer_.join();
        CloseHandle(read_);
    }
    HANDLE read() const { return read_; }

  private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
    std::thread writer_;
};

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

class PipedLinesTest : public ::testing::TestWithParam<LineCase> {};

// The relay's reader with the line end of this system: a line ends at LF, and a CR right before
// it belongs to the line end. Everything else passes as it came.
TEST_P(PipedLinesTest, EndAtLineFeedWithoutTheCarriageReturnBeforeIt) {
    ASSERT_EQ(inputLineEnd(), LineEnd::crlf);
    Pipe pipe(GetParam().input);
    LineReader reader(pipe.read(), nullptr, inputLineEnd());
    std::vector<std::string> lines;
    std::string line;
    Status status = success();
    while ((status = reader.next(line))) {
        lines.push_back(line);
    }
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(status.error(), "EOF");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PipedLinesTest,
    ::testing::Values(LineCase{"CrLf", "hello\r\nworld\r\n", {"hello", "world"}},
                      LineCase{"LfAlone", "a\nb\n", {"a", "b"}},
                      LineCase{"OnlyTheLastCarriageReturn", "a\r\r\n", {"a\r"}},
                      LineCase{"ControlBytesUntouched",
                               std::string("\x1a\0\x1b[1m\r\n", 8),
                               {std::string("\x1a\0\x1b[1m", 6)}},
                      LineCase{"LastLineWithoutLineFeed", "a\r\nlast\r", {"a", "last\r"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Word reading takes CR as white space, so a CR LF line end never reaches a word.
TEST(PipedWords, CarriageReturnEndsAWord) {
    Pipe pipe("y\r\nalice bob\r\n");
    HANDLE saved = GetStdHandle(STD_INPUT_HANDLE);
    SetStdHandle(STD_INPUT_HANDLE, pipe.read());
    StdinBytes input;
    auto first = readWord(input);
    auto second = readWord(input);
    auto third = readWord(input);
    SetStdHandle(STD_INPUT_HANDLE, saved);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(*first, "y");
    EXPECT_EQ(*second, "alice");
    EXPECT_EQ(*third, "bob");
}

// Output to a pipe is binary: no LF becomes CR LF, and every byte arrives as it was written.
TEST(PipedOutput, BytesPassWithoutTranslation) {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    ASSERT_TRUE(CreatePipe(&read, &write, nullptr, 0));
    HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write);
    prepareStandardStreams();
    writeOut("a\nb\r\n");
    writeOutParts("Roommate: ", std::string("\xff\0\n", 3), "\n");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    CloseHandle(write);
    std::string got;
    char buffer[64];
    DWORD n = 0;
    while (ReadFile(read, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        got.append(buffer, n);
    }
    CloseHandle(read);
    EXPECT_EQ(got, std::string("a\nb\r\nRoommate: \xff\0\n\n", 19));
}

}  // namespace
