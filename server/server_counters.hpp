// The counts the event loop keeps as things happen, each written once: a row of
// ROOMCHAT_SERVER_COUNTERS declares the field the hot path bumps and the family /metrics shows it
// as, with its help (metrics.hpp renders them, in the rows' order). A new count is one row here
// and a bump where its event happens.
//
// They are plain integers: the server runs one thread, so they need neither atomics nor locks,
// and an increment costs what any other field update costs. No label ever holds a room ID, a
// room's digest or a username: the only label values are the fixed words below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include "server/admission.hpp"
#include "server/tls_alerts.hpp"
#include "server/username_profile.hpp"

namespace roomchat::server {

// Why a connection was turned away at accept, as /metrics says it. Both per-source caps
// (connections, and of them in set-up) are one reason to an operator.
inline constexpr std::array<std::string_view, 4> kRefusalReasons = {"per_source", "setup_cap",
                                                                    "max_connections", "penalty"};

// Where a refusal is counted: its reason's index in kRefusalReasons.
constexpr std::size_t refusalReason(Verdict verdict) {
    switch (verdict) {
        case Verdict::sourceFull:
        case Verdict::sourceSetupFull:
            return 0;
        case Verdict::setupFull:
            return 1;
        case Verdict::full:
            return 2;
        default:
            return 3;  // penalized; admit is no refusal and is never counted
    }
}

// Why a username was answered "taken", by NameRefusal.
inline constexpr std::array<std::string_view, 3> kNameRefusalReasons = {"taken", "look_alike",
                                                                        "invalid"};
static_assert(static_cast<std::size_t>(NameRefusal::invalid) + 1 == kNameRefusalReasons.size());

// The rows, in the order /metrics shows them:
//   COUNTER(field, name, help)                 a count
//   COUNTER_BY(field, label, values, name, help)  a count for each of the label's values, the
//                                              field indexed as the values are
//   TIMESTAMP(field, name, help)               a Unix time, shown as a gauge
//   CLUSTER_COUNTER(field, name, help)         a count only a cluster node shows, with the
//                                              cluster's figures
// The bytes are the plain text of the records (set-up requests and replies, messages and
// deliveries); the TLS overhead is not counted.
#define ROOMCHAT_SERVER_COUNTERS(COUNTER, COUNTER_BY, TIMESTAMP, CLUSTER_COUNTER)               \
    COUNTER(accepted, "roomchat_connections_accepted_total",                                    \
            "Connections let in (their TLS handshake began)")                                   \
    COUNTER_BY(refused, "reason", kRefusalReasons, "roomchat_connections_refused_total",        \
               "Connections turned away at accept, by reason")                                  \
    COUNTER(handshakeFailures, "roomchat_handshake_failures_total",                             \
            "TLS handshakes that failed (a TLS error, or the peer gone)")                       \
    COUNTER(handshakeTimeouts, "roomchat_handshake_timeouts_total",                             \
            "TLS handshakes not done within --handshake-timeout")                               \
    COUNTER(setupTimeouts, "roomchat_setup_timeouts_total",                                     \
            "Set-ups (room request and username) not done within --setup-timeout")              \
    COUNTER(protocolErrors, "roomchat_protocol_errors_total",                                   \
            "Connections closed for breaking the protocol")                                     \
    COUNTER_BY(tlsErrors, "reason", kTlsErrorLabels, "roomchat_tls_errors_total",               \
               "Connections past the handshake ended by a TLS error, by the alert sent for it " \
               "(other: any other alert), or by the peer's own fatal alert (peer_alert)")       \
    COUNTER(messagesIn, "roomchat_messages_received_total", "Chat messages read from members")  \
    COUNTER(deliveries, "roomchat_deliveries_total", "Messages and notices written to members") \
    COUNTER(bytesIn, "roomchat_received_bytes_total",                                           \
            "Plain-text bytes of the records read from clients")                                \
    COUNTER(bytesOut, "roomchat_sent_bytes_total",                                              \
            "Plain-text bytes of the records written to clients")                               \
    COUNTER(sendersSlowed, "roomchat_senders_slowed_total",                                     \
            "Times a sender over its rate had its reading paused")                              \
    COUNTER(queueDrops, "roomchat_queue_full_drops_total",                                      \
            "Members dropped because their outgoing queue was full")                            \
    COUNTER_BY(namesRefused, "reason", kNameRefusalReasons, "roomchat_usernames_refused_total", \
               "Usernames answered \"taken\", by reason: taken (the very name is held), "       \
               "look_alike (a name that looks the same is held), invalid")                      \
    COUNTER(reloadFailures, "roomchat_certificate_reload_failures_total",                       \
            "Reloads (SIGHUP) whose certificate and key did not load; the old pair stays")      \
    TIMESTAMP(certificateLoaded, "roomchat_certificate_last_reload_success_timestamp_seconds",  \
              "When the pair now served was loaded (at start or by a reload), Unix time")       \
    CLUSTER_COUNTER(setupsRefusedClusterDown, "roomchat_cluster_setups_refused_total",          \
                    "Set-ups refused because the cluster could not answer (Redis down)")

#define ROOMCHAT_COUNT_FIELD(field, ...) std::uint64_t field = 0;
#define ROOMCHAT_COUNTS_FIELD(field, label, values, ...) \
    std::array<std::uint64_t, values.size()> field{};
#define ROOMCHAT_TIME_FIELD(field, ...) std::time_t field = 0;

// Bumped where each event happens, on the loop's one thread.
struct ServerCounters {
    ROOMCHAT_SERVER_COUNTERS(ROOMCHAT_COUNT_FIELD, ROOMCHAT_COUNTS_FIELD, ROOMCHAT_TIME_FIELD,
                             ROOMCHAT_COUNT_FIELD)
    // Handshakes that ended either way: done, failed, timed out or cut short. The difference
    // to `accepted` is the count still in their handshake, which /metrics shows.
    std::uint64_t handshakesEnded = 0;

    void refusal(Verdict verdict) {
        if (verdict != Verdict::admit) {
            ++refused[refusalReason(verdict)];
        }
    }
    void nameRefusal(NameRefusal why) { ++namesRefused[static_cast<std::size_t>(why)]; }
};

#undef ROOMCHAT_COUNT_FIELD
#undef ROOMCHAT_COUNTS_FIELD
#undef ROOMCHAT_TIME_FIELD

}  // namespace roomchat::server
