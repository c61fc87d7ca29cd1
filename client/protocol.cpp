/*
 * Turns the set-up exchange and the chat lines into calls on the Connection; it keeps no state, so
 * the order of calls is the caller's, and read or write failures go back unchanged.
 */
#include "client/protocol.hpp"

#include "client/console.hpp"

namespace roomchat {

Status sendRoomRequest(Connection& connection, std::string_view roomId) {
    return connection.write(roomId);
}

Result<RoomReply> readRoomReply(Connection& connection) {
    // Zero-filled because the classifier gets the whole array and not the count read: after a
    // short reply the remaining bytes are zeros, not stack leftovers.
    std::array<char, kRoomReplyCapacity> buffer{};
    auto got = connection.read(buffer.data(), buffer.size());
    if (!got) {
        return got.failure();  // an end of stream stays one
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
        return got.failure();  // an end of stream stays one
    }
    return classifyUsernameReply(buffer);
}

// With moreFollows true the bytes may wait for the next write, so the last line of a burst passes
// false.
Status sendMessage(Connection& connection, std::string_view message, bool moreFollows) {
    return connection.write(message, moreFollows);
}

void hintWhenServerEndedSetUp(const Failure& failure) {
    // Other failures print nothing here.
    if (failure.endOfStream) {
        printError(
            "roomchat: hint: the server ended the connection during the set-up; it may be busy "
            "(its cluster unavailable, or too many connecting at once): a later try may work\n");
    }
}

}  // namespace roomchat
