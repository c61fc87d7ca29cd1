// What a node's publications came to since it started, each count written once: a row of
// ROOMCHAT_CLUSTER_COUNTERS declares the field the cluster bumps and the family the server's
// /metrics shows it as, with its help, in the rows' order. A new count is one row here and a
// bump where its event happens.
#pragma once

#include <cstdint>

namespace roomchat::cluster {

// The rows:
//   COUNTER(field, name, help)                    a count
//   COUNTER_OUT_IN(out, in, name, help)           two counts of one family, labelled
//                                                 direction="out" and direction="in"
// Publications dropped out were not published: Redis down, too large, or not sealed; dropped in
// were refused on arrival: forged, replayed or out of order. A conflict is a member whose name
// another node took while Redis was away. A gap is a break in another node's sequence of
// publications to a room, and `lost` the publications those breaks skipped.
#define ROOMCHAT_CLUSTER_COUNTERS(COUNTER, COUNTER_OUT_IN)                                         \
    COUNTER(published, "roomchat_cluster_publications_sent_total", "Publications handed to Redis") \
    COUNTER(received, "roomchat_cluster_publications_received_total",                              \
            "Publications from other nodes delivered here")                                        \
    COUNTER_OUT_IN(droppedOut, droppedIn, "roomchat_cluster_publications_dropped_total",           \
                   "Publications dropped: out, not published (Redis down); in, refused on "        \
                   "arrival (forged, replayed, out of order)")                                     \
    COUNTER(conflicts, "roomchat_cluster_name_conflicts_total",                                    \
            "Members disconnected because another node held their name")                           \
    COUNTER(gaps, "roomchat_cluster_stream_gaps_total",                                            \
            "Breaks seen in another node's sequence of publications to a room")                    \
    COUNTER(lost, "roomchat_cluster_publications_lost_total",                                      \
            "Publications of other nodes that those breaks skipped")

#define ROOMCHAT_CLUSTER_COUNT_FIELD(field, ...) std::uint64_t field = 0;
#define ROOMCHAT_CLUSTER_OUT_IN_FIELDS(out, in, ...) \
    std::uint64_t out = 0;                           \
    std::uint64_t in = 0;

struct Counters {
    ROOMCHAT_CLUSTER_COUNTERS(ROOMCHAT_CLUSTER_COUNT_FIELD, ROOMCHAT_CLUSTER_OUT_IN_FIELDS)
};

#undef ROOMCHAT_CLUSTER_COUNT_FIELD
#undef ROOMCHAT_CLUSTER_OUT_IN_FIELDS

}  // namespace roomchat::cluster
