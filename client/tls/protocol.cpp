/*
 * Requests go out exactly as given. A reply is fetched with one read into a zeroed buffer, and the
 * whole buffer is then classified; a failed read or write is handed back without a retry.
 */
#include "protocol.hpp"

namespace roomchat {

Status sendRoomRequest(Connection& connection, std::string_view roomId) {
    return connection.write(roomId);
}

Result<RoomReply> readRoomReply(Connection& connection) {
    // The zeroes matter: the classifier never sees the count in got.
    std::array<char, kRoomReplyCapacity> buffer{};
    auto got = connection.read(buffer.data(), buffer.size());
    if (!got) {
        return fail(got.error());
    }
    return classifyRoomReply(buffer);
}

Status sendUsernameRequest(Connection& connection, std::string_view username) {
    return connection.write(username);
}

Result<UsernameReply> readUsernameReply(Connection& connection) {
    std::array<char, kUsernameReplyCapacity> buffer{};
    auto got = connection.read(buffer.data(), buffer.size());
    if (!got) {
        return fail(got.error());
    }
    return classifyUsernameReply(buffer);
}

Status sendMessage(Connection& connection, std::string_view message, bool moreFollows) {
    return connection.write(message, moreFollows);
}

}  // namespace roomchat
