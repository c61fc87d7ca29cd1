/*
 * Checks that random bytes become room ids without favouring a symbol: bytes 0 to 247 map evenly
 * to the alphabet, the others are rejected, and ids are built from the accepted bytes in the order
 * drawn.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "client/protocol.hpp"
#include "client/room.hpp"

using namespace roomchat;

namespace {

TEST(RoomSymbol, EachAcceptedByteMapsToItsSymbol) {
    struct Case {
        unsigned char byte;
        char symbol;
    };
    // The cases sit where the alphabet's parts meet and where it starts again: 62 gives 'a' once
    // more, and 247 % 62 = 61 gives '9'.
    for (Case c : {Case{0, 'a'}, Case{25, 'z'}, Case{26, 'A'}, Case{51, 'Z'}, Case{52, '0'},
                   Case{61, '9'}, Case{62, 'a'}, Case{123, '9'}, Case{124, 'a'}, Case{247, '9'}}) {
        auto symbol = roomSymbolForByte(c.byte);
        ASSERT_TRUE(symbol) << int(c.byte);
        EXPECT_EQ(*symbol, c.symbol) << int(c.byte);
    }
}

TEST(RoomSymbol, BytesPastTheLastWholeAlphabetAreRejected) {
    // 248 is 4 * 62; the eight bytes left over would make some symbols likelier. The counter is an
    // int because an unsigned char could never exceed 255 and the loop would not end.
    for (int byte = 248; byte <= 255; ++byte) {
        EXPECT_FALSE(roomSymbolForByte(static_cast<unsigned char>(byte))) << byte;
    }
}

TEST(RoomSymbol, EverySymbolHasTheSameNumberOfBytes) {
    std::map<char, int> hits;
    for (int byte = 0; byte <= 255; ++byte) {
        if (auto symbol = roomSymbolForByte(static_cast<unsigned char>(byte))) {
            ++hits[*symbol];
        }
    }
    ASSERT_EQ(hits.size(), kRoomAlphabet.size());
    for (auto [symbol, count] : hits) {
        EXPECT_EQ(count, 4) << symbol;
    }
}

TEST(GenerateRoomId, SkipsRejectedBytesAndKeepsTheOrderOfDraws) {
    // The source counts 0, 1, 2, ... 255, 0, ...: bytes 248..255 give nothing.
    unsigned next = 0;
    // next lives outside the lambda, so the count runs on across calls and the result doesn't
    // depend on how many bytes are requested at a time.
    auto counting = [&](unsigned char* buffer, std::size_t size) -> Status {
        for (std::size_t i = 0; i < size; ++i) {
            buffer[i] = static_cast<unsigned char>(next++ & 0xFF);
        }
        return success();
    };
    auto id = generateRoomID(counting);
    ASSERT_TRUE(id);
    std::string expected;
    for (unsigned byte = 0; expected.size() < kRoomIdLength; byte = (byte + 1) & 0xFF) {
        if (byte < 248) {
            expected.push_back(kRoomAlphabet[byte % 62]);
        }
    }
    EXPECT_EQ(*id, expected);
}

TEST(GenerateRoomId, SourceFailureIsPassedOn) {
    auto broken = [](unsigned char*, std::size_t) -> Status { return fail("no entropy"); };
    auto id = generateRoomID(broken);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), "no entropy");
}

// With no argument generateRoomID uses its own source, so only properties of the ids can be
// checked, not their text.
TEST(GenerateRoomId, RealIdsHaveTheLengthAndAlphabetAndDiffer) {
    auto first = generateRoomID();
    auto second = generateRoomID();
    ASSERT_TRUE(first && second);
    for (const std::string& id : {*first, *second}) {
        EXPECT_EQ(id.size(), kRoomIdLength);
        EXPECT_EQ(id.find_first_not_of(kRoomAlphabet), std::string::npos) << id;
    }
    EXPECT_NE(*first, *second);
}

}  // namespace
