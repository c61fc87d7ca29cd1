// The chat protocol's bytes, written once for both ends. There is no framing: each request is
// one TLS write, and each reply is taken from one read into a buffer of fixed capacity.
//
//   room request      the 128 bytes of the room ID
//   room reply        "c" (created) or "j" and the member count in decimal (joined)
//   username request  the bytes of the name
//   username reply    "e" (taken) or "ok" (claimed)
//   then messages     one write per message, both ways
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace roomchat {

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

// The server's replies. A joined reply always carries a count.
std::string encodeRoomReply(RoomReplyKind kind, std::int64_t userCount = 0);
std::string encodeUsernameReply(UsernameReply reply);

// The client's classification, on the whole reply buffer as the read left it (zero bytes after
// what arrived). Zero bytes at either end of a room reply are not part of it.
RoomReply classifyRoomReply(const std::array<char, kRoomReplyCapacity>& buffer);
// An optional sign and one or more decimal digits, nothing else.
Result<std::int64_t> parseUserCount(std::string_view text);
// Only the first byte counts: "e" is taken, anything else (a zero byte too) is claimed.
UsernameReply classifyUsernameReply(const std::array<char, kUsernameReplyCapacity>& buffer);

// The reply buffers as a read into them leaves them: the bytes that arrived, then zero bytes.
// Bytes beyond the capacity would not have been read and are dropped.
std::array<char, kRoomReplyCapacity> roomReplyBuffer(std::string_view received);
std::array<char, kUsernameReplyCapacity> usernameReplyBuffer(std::string_view received);

}  // namespace roomchat
