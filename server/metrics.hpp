// The text of /metrics, in Prometheus' exposition format, from one table of every family a
// scrape may show: its name, type, help and where its samples come from, each written once.
// The counts the event loop bumps are rows of server_counters.hpp and the cluster's of
// cluster_counters.hpp, which the table takes in where they belong; everything else (the
// gauges, the certificate's expiry, the process's memory, descriptors and CPU) is read when a
// scrape asks, and only then turned into prometheus-cpp's metric families and serialized. The
// hot path includes only the counters' headers, never this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "server/cluster/cluster_counters.hpp"
#include "server/server_counters.hpp"
#include "shared/result.hpp"

namespace roomchat::server {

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
    // A cluster node's: what its publications came to, and whether Redis is usable now.
    std::optional<cluster::Counters> cluster;
    bool redisUp = false;
    std::optional<std::time_t> certificateExpiry;
    ProcessFigures process;
};

enum class MetricType { counter, gauge };

// Where a family's samples go; see metrics.cpp.
class MetricSamples;

// A family of /metrics. `samples` adds the family's samples from a snapshot; a family given
// none (a figure that could not be read, the cluster's on a node alone) is left out.
struct MetricFamilyRow {
    std::string_view name;
    MetricType type;
    std::string_view help;
    void (*samples)(const MetricsSnapshot& snapshot, MetricSamples& out);
};

// Every family, in the order /metrics shows them.
std::span<const MetricFamilyRow> metricFamilies();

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
