// The Redis wire format (RESP2) as values: a command formatted into bytes, and a parser that
// turns received bytes into replies. Both sit on hiredis's protocol layer only; no sockets here,
// so framing is tested without a server.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

struct redisReader;

namespace roomchat::cluster {

struct RespReply {
    enum class Kind { string, status, error, integer, nil, array };
    Kind kind = Kind::nil;
    std::string text;  // string, status and error
    long long integer = 0;
    std::vector<RespReply> elements;

    bool isError() const { return kind == Kind::error; }
    // A readable one-line form for log lines and test failures.
    std::string describe() const;
};

// The bytes of one command, each argument sent as a binary-safe bulk string.
std::string formatCommand(const std::vector<std::string>& args);

class RespParser {
  public:
    // Unparsed bytes held beyond this make feed() fail: a reply bigger than anything this layer
    // sends or expects is a broken or hostile peer, not something to buffer without end.
    explicit RespParser(std::size_t maxBufferedBytes);
    ~RespParser();
    RespParser(const RespParser&) = delete;
    RespParser& operator=(const RespParser&) = delete;

    Status feed(std::string_view bytes);
    // The next complete reply, nothing when more bytes are needed, or the protocol error.
    Result<std::optional<RespReply>> next();

  private:
    struct Free {
        void operator()(redisReader* r) const;
    };
    std::unique_ptr<redisReader, Free> reader_;
    std::size_t maxBufferedBytes_;
};

}  // namespace roomchat::cluster
