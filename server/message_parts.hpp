// How a chat message is cut into records. Every record a member receives is one message that
// starts with its sender's name, so no part of a message arrives in a record of its own that
// could pass for another sender's: a message too long for one record goes as several, each with
// the name in front and each cut where a UTF-8 sequence starts.
//
// The sender cuts at the largest record of all (Session::relay); a member whose peer takes
// smaller records cuts again, at its own size, when its queue is encrypted (Session::flush).
#pragma once

#include <cstddef>
#include <string_view>

namespace roomchat::server {

// The least plain text a record to a member must hold: the longest notice ("* " + a 64-byte
// name + " joined" is 73 bytes) whole, and a message's name with ": " and one character of text
// (at most 70 bytes). A peer that takes less is not served.
inline constexpr std::size_t kLeastRecordText = 80;

// The length of the longest head of `text` of at most `room` bytes that ends where a UTF-8
// sequence starts: the whole text when it fits. Where four or more continuation bytes run
// together (no UTF-8 there), the cut is at `room`, so that every cut makes progress.
std::size_t utf8Cut(std::string_view text, std::size_t room);

// The length of the sender's name and the ": " after it at the front of a message line, or 0
// for a line without one (a notice, "* name joined"). A name holds no blank, so the line's
// first blank ends the prefix when a colon comes right before it.
std::size_t senderPrefix(std::string_view line);

}  // namespace roomchat::server
