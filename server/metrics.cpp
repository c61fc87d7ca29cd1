#include "server/metrics.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <openssl/asn1.h>
#include <prometheus/metric_family.h>

#ifndef ROOMCHAT_VERSION
#error "ROOMCHAT_VERSION comes from the project() version in CMakeLists.txt"
#endif

#include "server/descriptor_count.hpp"

namespace roomchat::server {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;

double number(std::uint64_t n) {
    return static_cast<double>(n);
}

std::string readFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return n;
}

// Field `wanted` (3 or more) of /proc/PID/stat, counted after the command name's last ')'.
std::optional<std::uint64_t> statField(std::string_view stat, int wanted) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = stat.substr(close + 1);
    for (int field = 3; field <= wanted; ++field) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        auto end = std::min(rest.find_first_of(" \n"), rest.size());
        if (field == wanted) {
            return decimal(rest.substr(0, end));
        }
        rest.remove_prefix(end);
    }
    return std::nullopt;
}

// HELP texts escape a backslash and a line feed; label values a double quote too.
void appendEscaped(std::string& out, std::string_view text, bool quote) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (quote && c == '"') {
            out += "\\\"";
        } else {
            out += c;
        }
    }
}

const char* typeName(prometheus::MetricType type) {
    switch (type) {
        case prometheus::MetricType::Counter:
            return "counter";
        case prometheus::MetricType::Gauge:
            return "gauge";
        default:
            return "untyped";
    }
}

double sampleValue(const MetricFamily& f, const ClientMetric& m) {
    switch (f.type) {
        case prometheus::MetricType::Counter:
            return m.counter.value;
        case prometheus::MetricType::Gauge:
            return m.gauge.value;
        default:
            return m.untyped.value;
    }
}

// The text format 0.0.4 of counters and gauges, as prometheus-cpp's TextSerializer writes it but
// for the values: it prints every double with 16 significant digits.
std::string serialize(const std::vector<MetricFamily>& families) {
    std::string out;
    out.reserve(families.size() * 160);
    for (const MetricFamily& f : families) {
        out.append("# HELP ").append(f.name).append(" ");
        appendEscaped(out, f.help, false);
        out.append("\n# TYPE ").append(f.name).append(" ").append(typeName(f.type)).append("\n");
        for (const ClientMetric& m : f.metric) {
            out.append(f.name);
            if (!m.label.empty()) {
                char separator = '{';
                for (const ClientMetric::Label& label : m.label) {
                    out.append(1, separator).append(label.name).append("=\"");
                    appendEscaped(out, label.value, true);
                    out.append("\"");
                    separator = ',';
                }
                out.append("}");
            }
            out.append(" ").append(metricValue(sampleValue(f, m))).append("\n");
        }
    }
    return out;
}

}  // namespace

std::string metricValue(double value) {
    if (std::isnan(value)) {
        return "NaN";
    }
    if (std::isinf(value)) {
        return value > 0 ? "+Inf" : "-Inf";
    }
    // Shortest round trip either way; fixed notation where it stays short and readable. The
    // longest fixed text, just under 1e17 with 17 significant digits after a leading "0.000",
    // and any exponent form fit in 64 bytes.
    char text[64];
    const double magnitude = std::fabs(value);
    const bool fixed = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e17);
    auto [end, ec] = fixed
                         ? std::to_chars(text, text + sizeof text, value, std::chars_format::fixed)
                         : std::to_chars(text, text + sizeof text, value);
    if (ec != std::errc()) {
        return "NaN";  // cannot happen with 64 bytes; a sample must still read as a number
    }
    return std::string(text, end);
}

// A family's samples, gathered into prometheus-cpp's family for the serializer.
class MetricSamples {
  public:
    explicit MetricSamples(MetricFamily& family) : family_(family) {}

    void add(double value) { add(value, {}); }
    void add(std::uint64_t value) { add(number(value), {}); }
    void add(std::optional<double> value) {
        if (value) {
            add(*value);
        }
    }
    void add(double value, std::string_view label, std::string_view labelValue) {
        add(value, {{std::string(label), std::string(labelValue)}});
    }
    // One sample for each of the label's values, from the counts indexed as they are.
    template <std::size_t N>
    void addEach(const std::array<std::uint64_t, N>& counts, std::string_view label,
                 const std::array<std::string_view, N>& values) {
        for (std::size_t i = 0; i < N; ++i) {
            add(number(counts[i]), label, values[i]);
        }
    }

  private:
    void add(double value, std::vector<ClientMetric::Label> labels) {
        ClientMetric m;
        m.label = std::move(labels);
        if (family_.type == prometheus::MetricType::Counter) {
            m.counter.value = value;
        } else {
            m.gauge.value = value;
        }
        family_.metric.push_back(std::move(m));
    }

    MetricFamily& family_;
};

namespace {

using Snapshot = const MetricsSnapshot&;
using Out = MetricSamples&;

// The rows of server_counters.hpp and cluster_counters.hpp as rows of the table; a kind that has
// no row in a place gives none there.
#define ROOMCHAT_NO_ROW(...)
#define ROOMCHAT_COUNTER_ROW(field, name, help) \
    {name, MetricType::counter, help, [](Snapshot s, Out out) { out.add(s.counters.field); }},
#define ROOMCHAT_COUNTER_BY_ROW(field, label, values, name, help) \
    {name, MetricType::counter, help,                             \
     [](Snapshot s, Out out) { out.addEach(s.counters.field, label, values); }},
#define ROOMCHAT_TIMESTAMP_ROW(field, name, help) \
    {name, MetricType::gauge, help,               \
     [](Snapshot s, Out out) { out.add(static_cast<double>(s.counters.field)); }},
#define ROOMCHAT_CLUSTER_ROW(field, name, help)                 \
    {name, MetricType::counter, help, [](Snapshot s, Out out) { \
         if (s.cluster) {                                       \
             out.add(s.cluster->field);                         \
         }                                                      \
     }},
#define ROOMCHAT_CLUSTER_OUT_IN_ROW(outField, inField, name, help)     \
    {name, MetricType::counter, help, [](Snapshot s, Out out) {        \
         if (s.cluster) {                                              \
             out.add(number(s.cluster->outField), "direction", "out"); \
             out.add(number(s.cluster->inField), "direction", "in");   \
         }                                                             \
     }},
#define ROOMCHAT_CLUSTER_COUNTER_ROW(field, name, help)         \
    {name, MetricType::counter, help, [](Snapshot s, Out out) { \
         if (s.cluster) {                                       \
             out.add(s.counters.field);                         \
         }                                                      \
     }},

// Every family, in the order /metrics shows them. Not formatted by clang-format, which would
// join a row to the rows a list expands to before it.
// clang-format off
constexpr MetricFamilyRow kFamilies[] = {
    {"roomchat_members", MetricType::gauge, "Members chatting in a room on this node",
     [](Snapshot s, Out out) { out.add(s.members); }},
    {"roomchat_rooms", MetricType::gauge, "Rooms with a connection inside on this node",
     [](Snapshot s, Out out) { out.add(s.rooms); }},
    {"roomchat_connections_handshaking", MetricType::gauge, "Connections in their TLS handshake",
     [](Snapshot s, Out out) { out.add(s.handshaking); }},
    {"roomchat_connections_setting_up", MetricType::gauge,
     "Connections past the handshake that have not claimed a name yet",
     [](Snapshot s, Out out) { out.add(s.settingUp); }},
    // The loop's counts.
    ROOMCHAT_SERVER_COUNTERS(ROOMCHAT_COUNTER_ROW, ROOMCHAT_COUNTER_BY_ROW, ROOMCHAT_TIMESTAMP_ROW,
                             ROOMCHAT_NO_ROW)
    {"roomchat_heap_trims_total", MetricType::counter,
     "Times the free heap was given back to the system (malloc_trim)",
     [](Snapshot s, Out out) { out.add(s.heapTrims); }},
    {"roomchat_cluster_redis_up", MetricType::gauge,
     "1 while Redis is reachable and its key check agrees",
     [](Snapshot s, Out out) {
         if (s.cluster) {
             out.add(s.redisUp ? 1.0 : 0.0);
         }
     }},
    // The cluster's counts, then the loop's counts that only a cluster node shows.
    ROOMCHAT_CLUSTER_COUNTERS(ROOMCHAT_CLUSTER_ROW, ROOMCHAT_CLUSTER_OUT_IN_ROW)
    ROOMCHAT_SERVER_COUNTERS(ROOMCHAT_NO_ROW, ROOMCHAT_NO_ROW, ROOMCHAT_NO_ROW,
                             ROOMCHAT_CLUSTER_COUNTER_ROW)
    {"roomchat_certificate_expiry_timestamp_seconds", MetricType::gauge,
     "End of validity of the certificate new handshakes get, Unix time",
     [](Snapshot s, Out out) {
         if (s.certificateExpiry) {
             out.add(static_cast<double>(*s.certificateExpiry));
         }
     }},
    {"process_resident_memory_bytes", MetricType::gauge, "Resident memory size in bytes",
     [](Snapshot s, Out out) { out.add(s.process.residentBytes); }},
    {"process_open_fds", MetricType::gauge, "Number of open file descriptors",
     [](Snapshot s, Out out) { out.add(s.process.openFds); }},
    {"process_cpu_seconds_total", MetricType::counter,
     "Total user and system CPU time spent in seconds",
     [](Snapshot s, Out out) { out.add(s.process.cpuSeconds); }},
    {"process_start_time_seconds", MetricType::gauge,
     "Start time of the process since unix epoch in seconds",
     [](Snapshot s, Out out) { out.add(s.process.startTime); }},
    {"process_max_fds", MetricType::gauge, "Maximum number of open file descriptors",
     [](Snapshot s, Out out) { out.add(s.process.maxFds); }},
    {"roomchat_build_info", MetricType::gauge,
     "Always 1; the label names the version of roomchat-server",
     [](Snapshot, Out out) { out.add(1.0, "version", ROOMCHAT_VERSION); }},
};
// clang-format on

#undef ROOMCHAT_NO_ROW
#undef ROOMCHAT_COUNTER_ROW
#undef ROOMCHAT_COUNTER_BY_ROW
#undef ROOMCHAT_TIMESTAMP_ROW
#undef ROOMCHAT_CLUSTER_ROW
#undef ROOMCHAT_CLUSTER_OUT_IN_ROW
#undef ROOMCHAT_CLUSTER_COUNTER_ROW

}  // namespace

std::span<const MetricFamilyRow> metricFamilies() {
    return kFamilies;
}

std::string renderMetrics(const MetricsSnapshot& s) {
    std::vector<MetricFamily> families;
    families.reserve(std::size(kFamilies));
    for (const MetricFamilyRow& row : kFamilies) {
        MetricFamily& f = families.emplace_back();
        f.name = row.name;
        f.help = row.help;
        f.type = row.type == MetricType::counter ? prometheus::MetricType::Counter
                                                 : prometheus::MetricType::Gauge;
        MetricSamples out(f);
        row.samples(s, out);
        if (f.metric.empty()) {
            families.pop_back();
        }
    }
    return serialize(families);
}

std::optional<std::uint64_t> cpuTicksFromStat(std::string_view stat) {
    // utime (14) and stime (15).
    auto user = statField(stat, 14);
    auto system = statField(stat, 15);
    if (!user || !system) {
        return std::nullopt;
    }
    return *user + *system;
}

std::optional<std::uint64_t> startTicksFromStat(std::string_view stat) {
    return statField(stat, 22);
}

namespace {

// The boot's Unix time is now less the time since the boot (CLOCK_BOOTTIME counts suspends too,
// as the start in ticks does); /proc/stat's btime says the same, but the unit's ProcSubset=pid
// hides it. Worked out at the first scrape and kept, so that it does not move by the clocks'
// jitter from one scrape to the next; in whole ticks (1/100 s), as finely as the start is known.
std::optional<double> processStartTime(std::string_view stat, long perSecond) {
    static const std::optional<double> start = [&]() -> std::optional<double> {
        timespec wall{}, sinceBoot{};
        auto started = startTicksFromStat(stat);
        if (!started || perSecond <= 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
            ::clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
            return std::nullopt;
        }
        const double boot = static_cast<double>(wall.tv_sec - sinceBoot.tv_sec) +
                            static_cast<double>(wall.tv_nsec - sinceBoot.tv_nsec) / 1e9;
        const double ticks = std::round(boot * static_cast<double>(perSecond)) + number(*started);
        return ticks / static_cast<double>(perSecond);
    }();
    return start;
}

}  // namespace

ProcessFigures readProcessFigures(std::optional<std::size_t> openFds) {
    ProcessFigures figures;
    // statm: size, then resident, in pages.
    std::string statm = readFile("/proc/self/statm");
    auto blank = statm.find(' ');
    if (blank != std::string::npos) {
        auto end = statm.find_first_of(" \n", blank + 1);
        auto pages = decimal(std::string_view(statm).substr(blank + 1, end - blank - 1));
        long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages && pageSize > 0) {
            figures.residentBytes = number(*pages) * static_cast<double>(pageSize);
        }
    }
    if (!openFds) {
        openFds = scanOpenDescriptors();
    }
    if (openFds) {
        figures.openFds = static_cast<double>(*openFds);
    }
    const std::string stat = readFile("/proc/self/stat");
    auto ticks = cpuTicksFromStat(stat);
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (ticks && perSecond > 0) {
        figures.cpuSeconds = number(*ticks) / static_cast<double>(perSecond);
    }
    figures.startTime = processStartTime(stat, perSecond);
    if (rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        figures.maxFds = number(limit.rlim_cur);
    }
    return figures;
}

Result<std::time_t> certificateExpiry(const X509* cert) {
    std::tm tm{};
    if (cert == nullptr || ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) {
        return fail("the certificate's end of validity cannot be read");
    }
    return ::timegm(&tm);
}

}  // namespace roomchat::server
