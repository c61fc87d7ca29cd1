// The server's metrics: the counters the event loop bumps as things happen, and the text in
// Prometheus' exposition format that a scrape reads.
//
// The hot path only adds to plain integers in ServerCounters: the server runs one thread, so
// they need neither atomics nor locks, and an increment costs what any other field update
// costs. Everything else (the gauges, the cluster's figures, the certificate's expiry, the
// process's memory, descriptors and CPU) is read when a scrape asks, and only then turned into
// prometheus-cpp's metric families and serialized.
//
// No label ever holds a room ID, a room's digest or a username: the only labels are fixed
// words (the reason of a refusal, the direction of a dropped publication).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "server/admission.hpp"
#include "server/tls_alerts.hpp"
#include "server/username_profile.hpp"
#include "shared/result.hpp"

namespace roomchat::server {

// Bumped where each event happens, on the loop's one thread.
struct ServerCounters {
    // Connections let in (a session started: its TLS handshake begins).
    std::uint64_t accepted = 0;
    // Connections turned away at accept, by Verdict (admit stays 0).
    std::array<std::uint64_t, 6> refused{};
    // Handshakes that ended either way: done, failed, timed out or cut short. The difference
    // to `accepted` is the count still in their handshake.
    std::uint64_t handshakesEnded = 0;
    std::uint64_t handshakeFailures = 0;  // a TLS error or the peer gone during the handshake
    std::uint64_t handshakeTimeouts = 0;
    std::uint64_t setupTimeouts = 0;
    std::uint64_t protocolErrors = 0;
    // Connections past the handshake ended by a TLS error, by TlsErrorKind.
    std::array<std::uint64_t, kTlsErrorKinds> tlsErrors{};
    std::uint64_t messagesIn = 0;  // chat messages read from members
    std::uint64_t deliveries = 0;  // messages and notices written to members
    // Plain text of the records read from and written to clients (the TLS overhead is not
    // counted): set-up requests and replies, messages and deliveries.
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    std::uint64_t sendersSlowed = 0;  // a sender over its rate had its reading paused
    std::uint64_t queueDrops = 0;     // members dropped for a full outgoing queue
    // Set-ups (a room request or a username) refused because the cluster could not answer.
    std::uint64_t setupsRefusedClusterDown = 0;
    // Usernames answered "taken", by NameRefusal.
    std::array<std::uint64_t, 3> namesRefused{};
    // SIGHUP reloads of the certificate and key that left the old pair in place.
    std::uint64_t reloadFailures = 0;
    // When the pair now served was loaded: at start, then at each reload that succeeded.
    std::time_t certificateLoaded = 0;

    void refusal(Verdict verdict) { ++refused[static_cast<std::size_t>(verdict)]; }
    void nameRefusal(NameRefusal why) { ++namesRefused[static_cast<std::size_t>(why)]; }
};

// What a cluster node adds to its metrics.
struct ClusterFigures {
    bool redisUp = false;
    std::uint64_t published = 0;
    std::uint64_t received = 0;
    std::uint64_t droppedOut = 0;  // not published: Redis down, or it could not be sealed
    std::uint64_t droppedIn = 0;   // reached us and was refused: forged, replayed, out of order
    std::uint64_t conflicts = 0;
    std::uint64_t gaps = 0;  // breaks in another node's sequence of publications to a room
    std::uint64_t lost = 0;  // publications those breaks skipped
};

// The process as /proc shows it.
struct ProcessFigures {
    std::optional<double> residentBytes;
    std::optional<double> openFds;
    std::optional<double> cpuSeconds;
    std::optional<double> startTime;  // Unix time: the boot's, plus the start in ticks
    std::optional<double> maxFds;     // the soft open-file limit
};

// Everything one scrape shows.
struct MetricsSnapshot {
    ServerCounters counters;
    std::size_t members = 0;
    std::size_t rooms = 0;
    std::size_t handshaking = 0;
    std::size_t settingUp = 0;  // past the handshake, before a name was claimed
    std::uint64_t heapTrims = 0;
    std::optional<ClusterFigures> cluster;
    std::optional<std::time_t> certificateExpiry;
    ProcessFigures process;
};

// The text of /metrics (Prometheus text format 0.0.4).
std::string renderMetrics(const MetricsSnapshot& snapshot);

// A sample's value as the text format writes it: the shortest decimal that reads back as the
// same double ("0.07", not the "0.07000000000000001" of 16 significant digits), without an
// exponent from 0.0001 up to 1e17 (so counters and Unix times stay plain integers), "NaN",
// "+Inf" and "-Inf".
std::string metricValue(double value);

// Reads this process's figures from /proc; a figure that cannot be read is left out. The count
// of open descriptors is `openFds` when given; without it /proc/self/fd is read, one entry per
// descriptor (the server counts them instead: descriptor_count.hpp).
ProcessFigures readProcessFigures(std::optional<std::size_t> openFds = std::nullopt);

// User plus system CPU time in clock ticks from the text of /proc/PID/stat. The command name in
// parentheses may hold blanks and parentheses of its own, so the fields are counted from the
// last ')'.
std::optional<std::uint64_t> cpuTicksFromStat(std::string_view stat);
// The process's start, in clock ticks after the boot, from the same text (field 22).
std::optional<std::uint64_t> startTicksFromStat(std::string_view stat);

// The certificate's end of validity as a Unix time.
Result<std::time_t> certificateExpiry(const X509* cert);

}  // namespace roomchat::server
