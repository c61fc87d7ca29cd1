// The client's side of the chat protocol on its connection: each request is one write, each
// reply the bytes of one read into a buffer of the reply's capacity (the bytes themselves are in
// wire.hpp).
#pragma once

#include <string_view>

#include "client/connection.hpp"
#include "shared/result.hpp"
#include "shared/wire.hpp"

namespace roomchat {

inline constexpr int kProtocolVersion = 1;

Status sendRoomRequest(Connection& connection, std::string_view roomId);
Result<RoomReply> readRoomReply(Connection& connection);
Status sendUsernameRequest(Connection& connection, std::string_view username);
Result<UsernameReply> readUsernameReply(Connection& connection);
Status sendMessage(Connection& connection, std::string_view message, bool moreFollows = false);

// After a set-up reply that could not be read: when the server ended the connection cleanly, a
// hint on standard error that it may be busy (its cluster down, or shedding set-ups) and that a
// later try may work. The server logs its own reason.
void hintWhenServerEndedSetUp(const Failure& failure);

}  // namespace roomchat
