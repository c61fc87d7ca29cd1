// The sentinels' "+switch-master" announcement, read without a sentinel: what is a switch, and
// which addresses in one may ever be connected to.
#include <gtest/gtest.h>

#include <string>

#include "server/cluster/sentinel.hpp"

using namespace roomchat::cluster;

// Runs a table of announcement texts through parseSwitchMaster and checks two separate verdicts:
// whether the text has the form of a switch, and whether the address it names is plain. A text
// without that form gives no value. A switch to an unfit address still parses, with its fields
// kept as sent and plainAddress false.
TEST(SwitchMaster, ParsedOrRefused) {
    struct Case {
        const char* title;
        std::string text;
        bool isSwitch;
        std::string name;
        std::string host;
        std::string port;
        bool plainAddress;
    };
    // Fields are split at single blanks and exactly five are needed. "chat a 1  b 2" has an empty
    // fourth field, which makes six, so it is refused; "chat a 1  6379" has five with an empty
    // host, so it parses but is not plain.
    const Case cases[] = {
        {"an address", "chat 127.0.0.1 6379 127.0.0.2 6380", true, "chat", "127.0.0.2", "6380",
         true},
        {"a name", "chat old 1 redis-2.example 6379", true, "chat", "redis-2.example", "6379",
         true},
        {"an IPv6 address", "chat ::1 6379 ::2 6379", true, "chat", "::2", "6379", true},
        {"another primary's", "other a 1 b 2", true, "other", "b", "2", true},
        {"too few fields", "chat 127.0.0.1 6379 127.0.0.2", false, "", "", "", false},
        {"too many fields", "chat a 1 b 2 c", false, "", "", "", false},
        {"a trailing blank", "chat a 1 b 2 ", false, "", "", "", false},
        {"empty", "", false, "", "", "", false},
        {"two blanks make an empty field", "chat a 1  b 2", false, "", "", "", false},
        {"port zero", "chat a 1 b 0", true, "chat", "b", "0", false},
        {"port past 65535", "chat a 1 b 65536", true, "chat", "b", "65536", false},
        {"port with a sign", "chat a 1 b +6379", true, "chat", "b", "+6379", false},
        {"a line end in the host", "chat a 1 b\nc 6379", true, "chat", "b\nc", "6379", false},
        {"an empty host", "chat a 1  6379", true, "chat", "", "6379", false},
        {"a host past 255 bytes", "chat a 1 " + std::string(256, 'h') + " 1", true, "chat",
         std::string(256, 'h'), "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        auto parsed = parseSwitchMaster(c.text);
        ASSERT_EQ(parsed.has_value(), c.isSwitch);
        // A row refused as expected has no fields to compare.
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->name, c.name);
        EXPECT_EQ(parsed->to.host, c.host);
        EXPECT_EQ(parsed->to.port, c.port);
        EXPECT_EQ(parsed->plainAddress, c.plainAddress);
    }
}
