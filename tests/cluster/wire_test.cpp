// The pure pieces of the cluster layer, without Redis: RESP framing, the keyed names, and the
// secret file's checks (the sealed envelope and the reply bounds have files of their own).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

#include "server/cluster/keyed_hash.hpp"
#include "server/cluster/resp.hpp"
#include "server/cluster/secret_file.hpp"

using namespace roomchat::cluster;
using namespace std::string_literals;

// Checks the cluster layer's byte formats and key derivation against fixed expected values, and
// the secret file loader against real files in a temporary directory. Replies are read in two
// ways: RespParser is fed bytes and then asked for values until it has none, while scanMessagePush
// and scanInteger look at a buffer in place and answer found, partial or other. The HMAC is pinned
// to a known vector first, so that the key names can then be checked through it.
TEST(Resp, CommandsAreBinarySafeBulkStrings) {
    EXPECT_EQ(formatCommand({"PING"}), "*1\r\n$4\r\nPING\r\n");
    // The explicit length 3 and the s suffix keep the NUL inside both strings; a plain C string
    // would end there. The empty argument still takes a bulk string of its own, "$0" and an empty
    // body.
    EXPECT_EQ(formatCommand({"SET", std::string("a\0b", 3), ""}),
              "*3\r\n$3\r\nSET\r\n$3\r\na\0b\r\n$0\r\n\r\n"s);
    // The "+" already in the buffer shows that appendCommand adds behind what is there instead of
    // replacing it.
    std::string appended = "+";
    std::string longer(1234, 'x');
    appendCommand(appended, {"PUBLISH", "ch", longer});
    EXPECT_EQ(appended, "+" + formatCommand({"PUBLISH", "ch", longer}));
    // The size told beforehand must match the bytes written exactly; the 1 taken off is the
    // leading "+".
    EXPECT_EQ(commandSize({"PUBLISH", "ch", longer}), appended.size() - 1);
}

TEST(Resp, RepliesParsedWhicheverWayTheBytesAreSplit) {
    struct Case {
        std::string bytes;
        std::string described;
    };
    // Control bytes come out of describe() escaped, in errors as well as in strings: the ESC in
    // the sixth row shows as \x1b and its bare line feed as \n. The CR LF inside the five-byte
    // bulk string is data, since the length decides where it ends.
    const Case cases[] = {
        {.bytes = "+OK\r\n", .described = "OK"},
        {.bytes = "-ERR no\r\n", .described = "error: ERR no"},
        {.bytes = ":42\r\n", .described = "42"},
        {.bytes = "$-1\r\n", .described = "nil"},
        {.bytes = "$5\r\nhe\r\no\r\n", .described = "\"he\\r\\no\""},
        {.bytes = "-ERR \x1b[2J\n\r\n", .described = "error: ERR \\x1b[2J\\n"},
        {.bytes = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$0\r\n\r\n",
         .described = "[\"message\", \"ch\", \"\"]"},
        {.bytes = "*2\r\n:1\r\n*1\r\n:2\r\n", .described = "[1, [2]]"},
    };
    for (const auto& c : cases) {
        // Whole, then byte by byte: every split point is a place a TCP read may end.
        for (std::size_t step : {c.bytes.size(), std::size_t{1}}) {
            RespParser parser;
            std::vector<std::string> got;
            for (std::size_t at = 0; at < c.bytes.size(); at += step) {
                ASSERT_TRUE(parser.feed(std::string_view(c.bytes).substr(at, step)).ok());
                // A chunk may complete a reply or leave it unfinished, so the parser is drained
                // after each feed. A failed result is a protocol error; a good result holding no
                // value means more bytes are needed.
                for (;;) {
                    auto next = parser.next();
                    ASSERT_TRUE(next.ok()) << next.error();
                    if (!next->has_value()) {
                        break;
                    }
                    got.push_back((*next)->describe());
                }
            }
            // Comparing the whole list catches an extra value as well as a missing one, such as
            // the inner array of "[1, [2]]" handed out on its own.
            EXPECT_EQ(got, std::vector<std::string>{c.described}) << c.bytes;
        }
    }
}

TEST(Resp, PushesAndIntegersReadInPlace) {
    using Outcome = RespScan::Outcome;
    struct Case {
        std::string bytes;
        bool push;  // scanned as a "message" push, else as an integer
        Outcome whole;
        std::string channel;
        std::string payload;
    };
    // The outcome is other, not partial, as soon as the bytes cannot become what is scanned for:
    // another kind of push, a nil channel, "XX" where the channel's CR LF belongs. The length
    // 1234567890 is also turned down at once, with none of its body at hand.
    const Case cases[] = {
        {.bytes = "*3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$5\r\na\r\n\0b\r\n"s,
         .push = true,
         .whole = Outcome::found,
         .channel = "ch",
         .payload = "a\r\n\0b"s},
        {.bytes = "*3\r\n$7\r\nmessage\r\n$0\r\n\r\n$0\r\n\r\n",
         .push = true,
         .whole = Outcome::found,
         .channel = "",
         .payload = ""},
        {.bytes = "*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n",
         .push = true,
         .whole = Outcome::other,
         .channel = "",
         .payload = ""},
        {.bytes = "*3\r\n$7\r\nmessage\r\n$-1\r\n",
         .push = true,
         .whole = Outcome::other,
         .channel = "",
         .payload = ""},
        {.bytes = "*3\r\n$7\r\nmessage\r\n$2\r\nchXX",
         .push = true,
         .whole = Outcome::other,
         .channel = "",
         .payload = ""},
        {.bytes = "*3\r\n$7\r\nmessage\r\n$1234567890\r\n",
         .push = true,
         .whole = Outcome::other,
         .channel = "",
         .payload = ""},
        {.bytes = ":12\r\n", .push = false, .whole = Outcome::found, .channel = "", .payload = ""},
        {.bytes = ":-1\r\n", .push = false, .whole = Outcome::other, .channel = "", .payload = ""},
        {.bytes = "-ERR no\r\n",
         .push = false,
         .whole = Outcome::other,
         .channel = "",
         .payload = ""},
    };
    for (const auto& c : cases) {
        auto scan = c.push ? scanMessagePush(c.bytes) : scanInteger(c.bytes);
        EXPECT_EQ(scan.outcome, c.whole) << c.bytes;
        if (c.whole == Outcome::found) {
            // The size counts the framing too: the first row is 36 bytes on the wire for a payload
            // of 5.
            EXPECT_EQ(scan.size, c.bytes.size()) << c.bytes;
            EXPECT_EQ(scan.channel, c.channel) << c.bytes;
            EXPECT_EQ(scan.payload, c.payload) << c.bytes;
            // Every shorter start is one still to be completed; the bytes it needs, once told,
            // are more than those at hand and no more than its whole.
            for (std::size_t n = 1; n < c.bytes.size(); ++n) {
                auto part = c.push ? scanMessagePush(std::string_view(c.bytes).substr(0, n))
                                   : scanInteger(std::string_view(c.bytes).substr(0, n));
                EXPECT_EQ(part.outcome, Outcome::partial) << n << " of " << c.bytes;
                // A size of 0 in a partial outcome means that the total is not known yet.
                EXPECT_TRUE(part.size == 0 || (part.size > n && part.size <= c.bytes.size())) << n;
            }
            // Followed by more bytes, it takes only its own.
            auto followed =
                c.push ? scanMessagePush(c.bytes + ":1\r\n") : scanInteger(c.bytes + ":1\r\n");
            EXPECT_EQ(followed.outcome, Outcome::found);
            EXPECT_EQ(followed.size, c.bytes.size());
        }
    }
}

TEST(Resp, MalformedRepliesFail) {
    RespParser parser;
    // Feeding succeeds even though no reply starts with "?"; the failure comes from next().
    ASSERT_TRUE(parser.feed("?what\r\n").ok());
    auto next = parser.next();
    ASSERT_FALSE(next.ok());
    EXPECT_NE(next.error().find("Redis protocol error"), std::string::npos) << next.error();
}

TEST(KeyedHash, HmacAndKeyNames) {
    // RFC 4231, test case 2.
    EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    std::string secret(32, 'k');
    std::string room(128, 'R');
    RoomKeys keys = roomKeys(secret, room);
    EXPECT_EQ(keys.tag, hmacSha256Hex(secret, room));
    // Redis Cluster hashes only the part between the braces, so keys sharing one tag fall into the
    // same slot and can be used together in one command or script.
    EXPECT_EQ(keys.members, "roomchat:{" + keys.tag + "}:members");
    EXPECT_EQ(keys.names, "roomchat:{" + keys.tag + "}:names");
    EXPECT_EQ(keys.owners, "roomchat:{" + keys.tag + "}:owners");
    EXPECT_EQ(keys.channel, "roomchat:{" + keys.tag + "}:channel");
    // The room's name must not be readable from the channel name; only its keyed hash appears
    // there.
    EXPECT_EQ(keys.channel.find(room), std::string::npos);
    EXPECT_NE(roomKeys(std::string(32, 'j'), room).tag, keys.tag);
    // The prefix keeps user names apart from rooms: a user "alice" and a room "alice" get
    // different tags under the same secret.
    EXPECT_EQ(nameTag(secret, "alice"), hmacSha256Hex(secret, "name4:alice"));
    // One value per secret: a secret with one more byte is another cluster's.
    EXPECT_EQ(keyCheckValue(secret), hmacSha256Hex(secret, "roomchat key check v3"));
    EXPECT_NE(keyCheckValue(secret + "\n"), keyCheckValue(secret));
}

TEST(SecretFile, PermissionsSizeAndKind) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's files.
    fs::path dir = fs::temp_directory_path() / ("cluster-secret-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string secret(40, 'x');
    struct Case {
        const char* name;
        std::string contents;
        mode_t mode;
        bool trim;
        std::string expected;  // the secret, or the error after "<path>: "
    };
    // The sizes sit around the limits: 31 bytes is one short of the minimum, 5000 is past the
    // maximum. A final newline counts as part of the secret unless trimming is asked for, so the
    // same 41-byte file gives 41 or 40 bytes.
    const Case cases[] = {
        {.name = "owner-only", .contents = secret, .mode = 0600, .trim = false, .expected = secret},
        {.name = "read-only", .contents = secret, .mode = 0400, .trim = false, .expected = secret},
        {.name = "group",
         .contents = secret,
         .mode = 0640,
         .trim = false,
         .expected = "readable or writable by group or others (mode 0640); allow its owner only "
                     "(chmod 600)"},
        {.name = "others",
         .contents = secret,
         .mode = 0604,
         .trim = false,
         .expected = "readable or writable by group or others (mode 0604); allow its owner only "
                     "(chmod 600)"},
        {.name = "short",
         .contents = std::string(31, 'x'),
         .mode = 0600,
         .trim = false,
         .expected = "holds 31 bytes, fewer than the 32 needed"},
        {.name = "newline-kept",
         .contents = secret + "\n",
         .mode = 0600,
         .trim = false,
         .expected = secret + "\n"},
        {.name = "newline-trimmed",
         .contents = secret + "\n",
         .mode = 0600,
         .trim = true,
         .expected = secret},
        {.name = "huge",
         .contents = std::string(5000, 'x'),
         .mode = 0600,
         .trim = false,
         .expected = "larger than 4096 bytes"},
    };
    for (const auto& c : cases) {
        fs::path path = dir / c.name;
        // The unnamed stream is destroyed at the end of this statement, so the contents are
        // written out and the file closed before its mode changes and it is loaded.
        std::ofstream(path, std::ios::binary) << c.contents;
        // Set explicitly because the mode of a newly created file depends on the umask, and set
        // after writing because 0400 would refuse its owner the write.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        auto loaded = loadSecretFile(path, kMinClusterSecretBytes, c.trim);
        // An error starts with the path, a colon and a blank, hence the path's size plus 2 is cut
        // off. A load that wrongly succeeds is compared with the error text and fails the row.
        EXPECT_EQ(loaded.ok() ? *loaded : loaded.error().substr(path.string().size() + 2),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(loadSecretFile(dir.string(), 32, false).error(),
              dir.string() + ": not a regular file");
    EXPECT_EQ(loadSecretFile((dir / "missing").string(), 32, false).error(),
              (dir / "missing").string() + ": No such file or directory");
    fs::remove_all(dir);
}
