// The chat protocol on the TLS stream: the client's requests, how many bytes each reply read
// takes, and how the replies are classified. There is no framing: each request is one write,
// each reply the bytes of one read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "result.hpp"

namespace roomchat {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::size_t kRoomIdLength = 128;
inline constexpr std::size_t kRoomReplyCapacity = 16;
inline constexpr std::size_t kUsernameReplyCapacity = 4;
inline constexpr std::size_t kIncomingPieceCapacity = 1024;

enum class RoomReplyKind { created, joined, malformed };

struct RoomReply {
    RoomReplyKind kind = RoomReplyKind::malformed;
    // For joined: the member count, or why it did not parse.
    std::optional<std::int64_t> userCount;
    std::string userCountError;
};

enum class UsernameReply { taken, claimed };

// Pure classification, on the whole reply buffer as the read left it (zero bytes after what
// arrived).
RoomReply classifyRoomReply(const std::array<char, kRoomReplyCapacity>& buffer);
// An optional sign and one or more decimal digits, nothing else.
Result<std::int64_t> parseUserCount(std::string_view text);
UsernameReply classifyUsernameReply(const std::array<char, kUsernameReplyCapacity>& buffer);

Status sendRoomRequest(Connection& connection, std::string_view roomId);
Result<RoomReply> readRoomReply(Connection& connection);
Status sendUsernameRequest(Connection& connection, std::string_view username);
Result<UsernameReply> readUsernameReply(Connection& connection);
Status sendMessage(Connection& connection, std::string_view message, bool moreFollows = false);

}  // namespace roomchat
