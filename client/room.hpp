// Room selection: the room question, a typed or freshly generated room ID, the room request and
// the report of the server's answer.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/connection.hpp"
#include "client/console.hpp"
#include "shared/result.hpp"

namespace roomchat {

inline constexpr std::string_view kRoomAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Fills the buffer with random bytes, or fails.
using RandomBytes = std::function<Status(unsigned char* buffer, std::size_t size)>;

// The alphabet symbol a random byte stands for, or nothing for the bytes at and above the
// largest multiple of the alphabet's size, which would favour the first symbols.
std::optional<char> roomSymbolForByte(unsigned char byte);

// 128 symbols, each drawn uniformly and independently from the alphabet.
Result<std::string> generateRoomID(const RandomBytes& random);
// The same with OpenSSL's cryptographically secure generator.
Result<std::string> generateRoomID();

// Asks for a room, sends the request and reports the reply. A failure has been printed already
// and ends the run.
Status chooseRoom(Connection& connection, ByteSource& input);

}  // namespace roomchat
