// The bounds on one Redis reply, taken whole: its bytes, the elements its arrays declare and its
// depth. A reply past any of them is refused as soon as the bound is crossed, and the bytes held
// for it never exceed the bound by more than one feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/cluster/resp.hpp"

using roomchat::cluster::RespBounds;
using roomchat::cluster::RespParser;

namespace {

struct Fed {
    std::vector<std::string> outcomes;  // each reply described, then "refused: <why>" if refused
    std::size_t mostPending = 0;        // the most bytes held for a reply in progress
};

// Feeds `bytes` in pieces of `step`, taking every reply after each piece, as the connection does
// after each read.
Fed feedInPieces(RespParser& parser, const std::string& bytes, std::size_t step) {
    Fed run;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        auto fed = parser.feed(std::string_view(bytes).substr(at, step));
        if (!fed) {
            run.outcomes.push_back("refused: " + fed.error());
            return run;
        }
        for (;;) {
            run.mostPending = std::max(run.mostPending, parser.pendingBytes());
            auto next = parser.next();
            if (!next) {
                run.outcomes.push_back("refused: " + next.error());
                return run;
            }
            if (!next->has_value()) {
                break;
            }
            run.outcomes.push_back((*next)->describe());
        }
    }
    return run;
}

std::string repeated(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        out += piece;
    }
    return out;
}

}  // namespace

TEST(RespBounds, RepliesPastABoundAreRefusedAtOnce) {
    const RespBounds defaults;
    const std::string bulk100 = "$100\r\n" + std::string(100, 'x') + "\r\n";
    struct Case {
        const char* name;
        RespBounds bounds;
        std::string bytes;
        std::vector<std::size_t> steps;  // piece sizes to feed it in, each a run of its own
        std::vector<std::string> expected;
    };
    const std::size_t whole = std::string::npos;
    const Case cases[] = {
        {.name = "depth at the bound",
         .bounds = {.maxDepth = 2},
         .bytes = "*1\r\n*1\r\n:1\r\n",
         .steps = {whole, 1},
         .expected = {"[[1]]"}},
        {.name = "one level deeper",
         .bounds = {.maxDepth = 2},
         .bytes = "*1\r\n*1\r\n*1\r\n:1\r\n",
         .steps = {whole, 1},
         .expected = {"refused: Redis reply nested deeper than 2 levels"}},
        {.name = "deep nesting",
         .bounds = defaults,
         .bytes = repeated("*1\r\n", 100) + ":1\r\n",
         .steps = {whole, 1},
         .expected = {"refused: Redis reply nested deeper than 4 levels"}},
        {.name = "elements at the bound, over two levels",
         .bounds = {.maxElements = 3},
         .bytes = "*2\r\n:1\r\n*1\r\n:2\r\n",
         .steps = {whole, 1},
         .expected = {"[1, [2]]"}},
        {.name = "elements past the bound, over two levels",
         .bounds = {.maxElements = 3},
         .bytes = "*2\r\n*2\r\n:1\r\n:2\r\n*1\r\n:3\r\n",
         .steps = {whole, 1},
         .expected = {"refused: Redis reply with more than 3 elements"}},
        {.name = "a huge count, before any element",
         .bounds = defaults,
         .bytes = "*2147483647\r\n",
         .steps = {whole},
         .expected = {"refused: Redis reply with more than 262144 elements"}},
        {.name = "bytes at the bound",
         .bounds = {.maxBytes = 11},
         .bytes = "$5\r\nhello\r\n",
         .steps = {whole, 1},
         .expected = {"\"hello\""}},
        {.name = "one byte past the bound",
         .bounds = {.maxBytes = 10},
         .bytes = "$5\r\nhello\r\n",
         .steps = {whole, 1},
         .expected = {"refused: Redis reply larger than 10 bytes"}},
        {.name = "bounds hold per reply, not per feed",
         .bounds = {.maxBytes = 12, .maxElements = 2},
         .bytes = repeated("*2\r\n:1\r\n:2\r\n", 3),
         .steps = {whole, 5, 1},
         .expected = {"[1, 2]", "[1, 2]", "[1, 2]"}},
        // Elements within the count's bound that never end: 12 MiB, as a socket gives them.
        {.name = "an endless array fed in pieces",
         .bounds = defaults,
         .bytes = "*262144\r\n" + repeated(bulk100, (std::size_t{12} << 20) / bulk100.size()),
         .steps = {16384},
         .expected = {"refused: Redis reply larger than 8388608 bytes"}},
    };
    for (const auto& c : cases) {
        for (std::size_t step : c.steps) {
            RespParser parser(c.bounds);
            Fed run = feedInPieces(parser, c.bytes, step == whole ? c.bytes.size() : step);
            EXPECT_EQ(run.outcomes, c.expected) << c.name << ", pieces of " << step;
            EXPECT_LE(run.mostPending, c.bounds.maxBytes + std::min(step, c.bytes.size()))
                << c.name << ", pieces of " << step;
        }
    }
}
