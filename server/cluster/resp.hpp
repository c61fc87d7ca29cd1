// The Redis wire format (RESP2) as values: a command formatted into bytes, and a parser that
// turns received bytes into replies. Both sit on hiredis's protocol layer only; no sockets here,
// so framing is tested without a server.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/result.hpp"

struct redisReader;

namespace roomchat::cluster {

struct RespReply {
    enum class Kind { string, status, error, integer, nil, array };
    Kind kind = Kind::nil;
    std::string text;  // string, status and error
    long long integer = 0;
    std::vector<RespReply> elements;

    bool isError() const { return kind == Kind::error; }
    // A readable one-line form for log lines and test failures, its texts escaped (escapeForLog):
    // whatever Redis sent, it stays one line of plain ASCII.
    std::string describe() const;
};

// The bytes of one command, each argument sent as a binary-safe bulk string.
std::string formatCommand(const std::vector<std::string>& args);
// The same bytes, added to `out`; commandSize tells their count beforehand.
void appendCommand(std::string& out, std::initializer_list<std::string_view> args);
std::size_t commandSize(std::initializer_list<std::string_view> args);

// The two replies that make nearly all of a node's traffic, read in place at the start of the
// received bytes without building a reply: a subscriber's "message" push (["message", channel,
// payload], its texts pointing into the bytes) and an integer (PUBLISH's answer). `partial`: the
// bytes so far begin one of them, and `size` is how many it takes at least, once a length read
// tells (else 0); `other`: anything else, left to the parser, as are lengths beyond 9 digits.
struct RespScan {
    enum class Outcome { found, partial, other };
    Outcome outcome = Outcome::other;
    std::size_t size = 0;  // found: the bytes it took
    std::string_view channel;
    std::string_view payload;
};
RespScan scanMessagePush(std::string_view bytes);
RespScan scanInteger(std::string_view bytes);

// Bounds on one reply, taken whole. A reply that crosses any of them comes from a broken or
// hostile peer: the parser fails at once instead of buffering it or building it without end.
// The cluster's own replies are arrays of at most three scalars, or the list of a room's members
// in conflict (fewer than the 160 000 members one refresh can name in the 16 MiB outgoing bound),
// one level deep, a few KiB; the defaults stay far above that.
struct RespBounds {
    // From a reply's first byte to its last. Checked after each feed, so at most one feed more
    // than this is ever held.
    std::size_t maxBytes = std::size_t{8} << 20;
    // The elements that the reply's arrays declare, every level together: a huge count fails as
    // soon as it is read, before anything is allocated for it.
    std::size_t maxElements = std::size_t{1} << 18;
    // Arrays within arrays; a plain array is one level.
    std::size_t maxDepth = 4;
};

class RespParser {
  public:
    explicit RespParser(RespBounds bounds = {});
    ~RespParser();
    RespParser(const RespParser&) = delete;
    RespParser& operator=(const RespParser&) = delete;

    Status feed(std::string_view bytes);
    // The next complete reply, nothing when more bytes are needed, or why the bytes are refused
    // (a protocol error or a bound crossed). Call it until it gives nothing after every feed.
    Result<std::optional<RespReply>> next();

    // The bytes fed since the end of the last complete reply: the reply in progress.
    std::size_t pendingBytes() const { return pending_; }

  private:
    struct Free {
        void operator()(redisReader* r) const;
    };
    std::string tooLarge() const;

  public:
    // What the reader's array callback sees of us, through the reader's private data.
    struct Guard;

  private:
    std::unique_ptr<Guard> guard_;
    std::unique_ptr<redisReader, Free> reader_;
    std::size_t pending_ = 0;
};

}  // namespace roomchat::cluster
