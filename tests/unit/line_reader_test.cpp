/*
 * Feeds bytes through a pipe to a LineReader and checks the lines it yields, for input ending in
 * LF or in CR LF. The table tests go through readAll, which writes from a second thread, collects
 * lines until next fails and returns them with the error text, "EOF" at a normal end. The last
 * tests check lineText by itself and what the reader reports as buffered between two calls of
 * next.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <unistd.h>

#include "client/relay.hpp"

using namespace roomchat;

namespace {

// Every line the reader yields from the input, then the failure that ended it.
std::pair<std::vector<std::string>, std::string> readAll(const std::string& input,
                                                         LineEnd lineEnd = LineEnd::lf) {
    int fds[2];
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions work only in functions that
    // return void.
    EXPECT_EQ(pipe(fds), 0);
    // A pipe holds a limited amount, so writing long input from the reading thread could block for
    // good. Closing the write end is what lets the reader see the end of the input.
    std::thread writer([&] {
        EXPECT_EQ(write(fds[1], input.data(), input.size()), ssize_t(input.size()));
        close(fds[1]);
    });
    LineReader reader(fds[0], nullptr, lineEnd);
    std::vector<std::string> lines;
    std::string line;
    Status status = success();
    while ((status = reader.next(line))) {
        lines.push_back(line);
    }
    // The thread uses fds and input by reference, and destroying it unjoined would end the
    // program.
    writer.join();
    close(fds[0]);
    return {lines, status.error()};
}

struct LineCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

class LineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineReaderTest, YieldsLinesThenEof) {
    auto [lines, end] = readAll(GetParam().input);
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(end, "EOF");
}

// NulBytes passes explicit lengths because a plain literal would stop at the zero byte. The 10000
// letters need several fills of the 4096-byte buffer yet must come back as one line.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineReaderTest,
    ::testing::Values(LineCase{"Empty", "", {}}, LineCase{"TwoLines", "a\nb\n", {"a", "b"}},
                      LineCase{"CarriageReturnStays", "hello\r\n", {"hello\r"}},
                      LineCase{"EmptyLine", "\n", {""}},
                      LineCase{"BlanksStay", "  x  \n", {"  x  "}},
                      LineCase{"LastLineWithoutLineFeed", "a\nlast", {"a", "last"}},
                      LineCase{"EmptyLinesBetween", "x\n\ny\n", {"x", "", "y"}},
                      LineCase{"NulBytes", std::string("a\0b\n", 4), {std::string("a\0b", 3)}},
                      LineCase{"LongerThanTheBuffer",
                               std::string(10000, 'q') + "\nz\n",
                               {std::string(10000, 'q'), "z"}}),
    [](const auto& p) { return std::string(p.param.name); });

// Lines that end in CR LF, as Windows' text files and console give them: the carriage return
// right before the line feed is part of the line end; any other stays in the text.
class CrLfLineReaderTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(CrLfLineReaderTest, YieldsLinesWithoutTheirLineEnd) {
    auto [lines, end] = readAll(GetParam().input, LineEnd::crlf);
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_EQ(end, "EOF");
}

// At most one carriage return is dropped per line, and only if a line feed follows: "a\r\r\n"
// gives "a\r", and an unfinished "last\r" stays whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, CrLfLineReaderTest,
    ::testing::Values(LineCase{"CrLf", "hello\r\nworld\r\n", {"hello", "world"}},
                      LineCase{"LfAlone", "a\nb\n", {"a", "b"}},
                      LineCase{"EmptyCrLfLine", "\r\n", {""}},
                      LineCase{"OnlyTheLastCarriageReturn", "a\r\r\n", {"a\r"}},
                      LineCase{"CarriageReturnInside", "x\ry\r\n", {"x\ry"}},
                      LineCase{"LastLineWithoutLineFeedKeepsIt", "a\r\nlast\r", {"a", "last\r"}},
                      // The carriage return ends one read of the 4096-byte buffer, the line
                      // feed starts the next.
                      LineCase{"SplitAcrossReads",
                               std::string(4095, 'q') + "\r\nz\r\n",
                               {std::string(4095, 'q'), "z"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(LineText, DropsTheCarriageReturnOnlyForCrLf) {
    EXPECT_EQ(lineText("hello\r", LineEnd::crlf), "hello");
    EXPECT_EQ(lineText("hello\r", LineEnd::lf), "hello\r");
    EXPECT_EQ(lineText("hello", LineEnd::crlf), "hello");
    EXPECT_EQ(lineText("\r", LineEnd::crlf), "");
    EXPECT_EQ(lineText("", LineEnd::crlf), "");
}

TEST(LineReader, KnowsWhenAWholeLineIsAlreadyBuffered) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "a\nb\nc", 5), 5);
    LineReader reader(fds[0]);
    std::string line;
    ASSERT_TRUE(reader.next(line));
    // These bytes have already left the pipe, so waiting on the descriptor would not reveal them.
    EXPECT_TRUE(reader.hasBufferedLine());  // "b\n" waits
    ASSERT_TRUE(reader.next(line));
    EXPECT_FALSE(reader.hasBufferedLine());  // only "c", no line feed yet
    // Without this, the next call would wait for the rest of "c" instead of returning it as the
    // last line.
    close(fds[1]);
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "c");
    close(fds[0]);
}

}  // namespace
