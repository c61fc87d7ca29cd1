// The payload of one publication on a room's channel: who sent it and where it stands in that
// sender's sequence for the room, then the bytes as the server gave them. The sender lets a node
// skip its own publications (it delivered them locally); the sequence lets a receiver notice and
// log what an outage lost.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace roomchat::cluster {

struct Envelope {
    std::string node;      // the publishing node's id
    std::uint64_t stream;  // which run of that node's sequence for the room (restarts get new ones)
    std::uint64_t seq;     // 1, 2, 3... within the stream
    std::string body;
};

// "rc1 <node> <stream> <seq>\n<body>"
std::string encodeEnvelope(const Envelope& e);
// Nothing for anything that is not an envelope of ours.
std::optional<Envelope> decodeEnvelope(std::string_view payload);

}  // namespace roomchat::cluster
