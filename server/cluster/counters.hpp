// The cluster's counts for the server's metrics: kept by the jobs that see each event (the room
// channels and the claims), read together through Cluster::counters().
#pragma once

#include <cstdint>

namespace roomchat::cluster {

// What the node's publications came to, since it started.
struct Counters {
    std::uint64_t published = 0;   // handed to Redis
    std::uint64_t received = 0;    // from other nodes, delivered here
    std::uint64_t droppedOut = 0;  // not published: Redis down, too large, or not sealed
    std::uint64_t droppedIn = 0;   // refused on arrival: forged, replayed or out of order
    std::uint64_t conflicts = 0;   // members whose name another node took while Redis was away
    std::uint64_t gaps = 0;        // breaks seen in another node's sequence in a room
    std::uint64_t lost = 0;        // the publications those breaks skipped
};

}  // namespace roomchat::cluster
