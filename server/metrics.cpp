#include "server/metrics.hpp"

#include <algorithm>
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
using prometheus::MetricType;

double number(std::uint64_t n) {
    return static_cast<double>(n);
}

MetricFamily family(std::string name, std::string help, MetricType type) {
    MetricFamily f;
    f.name = std::move(name);
    f.help = std::move(help);
    f.type = type;
    return f;
}

void add(MetricFamily& f, double value, std::vector<ClientMetric::Label> labels = {}) {
    ClientMetric m;
    m.label = std::move(labels);
    if (f.type == MetricType::Counter) {
        m.counter.value = value;
    } else {
        m.gauge.value = value;
    }
    f.metric.push_back(std::move(m));
}

MetricFamily single(std::string name, std::string help, MetricType type, double value) {
    MetricFamily f = family(std::move(name), std::move(help), type);
    add(f, value);
    return f;
}

MetricFamily counter(std::string name, std::string help, std::uint64_t value) {
    return single(std::move(name), std::move(help), MetricType::Counter, number(value));
}

MetricFamily gauge(std::string name, std::string help, double value) {
    return single(std::move(name), std::move(help), MetricType::Gauge, value);
}

std::uint64_t refusedFor(const ServerCounters& c, Verdict verdict) {
    return c.refused[static_cast<std::size_t>(verdict)];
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

const char* typeName(MetricType type) {
    switch (type) {
        case MetricType::Counter:
            return "counter";
        case MetricType::Gauge:
            return "gauge";
        default:
            return "untyped";
    }
}

double sampleValue(const MetricFamily& f, const ClientMetric& m) {
    switch (f.type) {
        case MetricType::Counter:
            return m.counter.value;
        case MetricType::Gauge:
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

std::string renderMetrics(const MetricsSnapshot& s) {
    const ServerCounters& c = s.counters;
    std::vector<MetricFamily> families;
    families.push_back(gauge("roomchat_members", "Members chatting in a room on this node",
                             static_cast<double>(s.members)));
    families.push_back(gauge("roomchat_rooms", "Rooms with a connection inside on this node",
                             static_cast<double>(s.rooms)));
    families.push_back(gauge("roomchat_connections_handshaking",
                             "Connections in their TLS handshake",
                             static_cast<double>(s.handshaking)));
    families.push_back(gauge("roomchat_connections_setting_up",
                             "Connections past the handshake that have not claimed a name yet",
                             static_cast<double>(s.settingUp)));
    families.push_back(counter("roomchat_connections_accepted_total",
                               "Connections let in (their TLS handshake began)", c.accepted));
    MetricFamily refused =
        family("roomchat_connections_refused_total", "Connections turned away at accept, by reason",
               MetricType::Counter);
    // Both per-source caps (connections, and of them in set-up) are one reason to an operator.
    const std::pair<const char*, std::uint64_t> reasons[] = {
        {"per_source",
         refusedFor(c, Verdict::sourceFull) + refusedFor(c, Verdict::sourceSetupFull)},
        {"setup_cap", refusedFor(c, Verdict::setupFull)},
        {"max_connections", refusedFor(c, Verdict::full)},
        {"penalty", refusedFor(c, Verdict::penalized)},
    };
    for (const auto& [reason, count] : reasons) {
        add(refused, number(count), {{"reason", reason}});
    }
    families.push_back(std::move(refused));
    families.push_back(counter("roomchat_handshake_failures_total",
                               "TLS handshakes that failed (a TLS error, or the peer gone)",
                               c.handshakeFailures));
    families.push_back(counter("roomchat_handshake_timeouts_total",
                               "TLS handshakes not done within --handshake-timeout",
                               c.handshakeTimeouts));
    families.push_back(counter("roomchat_setup_timeouts_total",
                               "Set-ups (room request and username) not done within "
                               "--setup-timeout",
                               c.setupTimeouts));
    families.push_back(counter("roomchat_protocol_errors_total",
                               "Connections closed for breaking the protocol", c.protocolErrors));
    MetricFamily tlsErrors =
        family("roomchat_tls_errors_total",
               "Connections past the handshake ended by a TLS error, by the alert sent for it "
               "(other: any other alert), or by the peer's own fatal alert (peer_alert)",
               MetricType::Counter);
    for (std::size_t i = 0; i < kTlsErrorKinds; ++i) {
        add(tlsErrors, number(c.tlsErrors[i]),
            {{"reason", std::string(tlsErrorLabel(static_cast<TlsErrorKind>(i)))}});
    }
    families.push_back(std::move(tlsErrors));
    families.push_back(counter("roomchat_messages_received_total",
                               "Chat messages read from members", c.messagesIn));
    families.push_back(counter("roomchat_deliveries_total",
                               "Messages and notices written to members", c.deliveries));
    families.push_back(counter("roomchat_received_bytes_total",
                               "Plain-text bytes of the records read from clients", c.bytesIn));
    families.push_back(counter("roomchat_sent_bytes_total",
                               "Plain-text bytes of the records written to clients", c.bytesOut));
    families.push_back(counter("roomchat_senders_slowed_total",
                               "Times a sender over its rate had its reading paused",
                               c.sendersSlowed));
    families.push_back(counter("roomchat_queue_full_drops_total",
                               "Members dropped because their outgoing queue was full",
                               c.queueDrops));
    MetricFamily names = family("roomchat_usernames_refused_total",
                                "Usernames answered \"taken\", by reason: taken (the very name is "
                                "held), look_alike (a name that looks the same is held), invalid",
                                MetricType::Counter);
    const std::pair<const char*, NameRefusal> nameReasons[] = {
        {"taken", NameRefusal::taken},
        {"look_alike", NameRefusal::lookAlike},
        {"invalid", NameRefusal::invalid},
    };
    for (const auto& [reason, why] : nameReasons) {
        add(names, number(c.namesRefused[static_cast<std::size_t>(why)]), {{"reason", reason}});
    }
    families.push_back(std::move(names));
    families.push_back(counter("roomchat_certificate_reload_failures_total",
                               "Reloads (SIGHUP) whose certificate and key did not load; the old "
                               "pair stays",
                               c.reloadFailures));
    families.push_back(gauge("roomchat_certificate_last_reload_success_timestamp_seconds",
                             "When the pair now served was loaded (at start or by a reload), "
                             "Unix time",
                             static_cast<double>(c.certificateLoaded)));
    families.push_back(counter("roomchat_heap_trims_total",
                               "Times the free heap was given back to the system (malloc_trim)",
                               s.heapTrims));
    if (s.cluster) {
        const ClusterFigures& k = *s.cluster;
        families.push_back(gauge("roomchat_cluster_redis_up",
                                 "1 while Redis is reachable and its key check agrees",
                                 k.redisUp ? 1 : 0));
        families.push_back(counter("roomchat_cluster_publications_sent_total",
                                   "Publications handed to Redis", k.published));
        families.push_back(counter("roomchat_cluster_publications_received_total",
                                   "Publications from other nodes delivered here", k.received));
        MetricFamily dropped = family("roomchat_cluster_publications_dropped_total",
                                      "Publications dropped: out, not published (Redis down); in, "
                                      "refused on arrival (forged, replayed, out of order)",
                                      MetricType::Counter);
        add(dropped, number(k.droppedOut), {{"direction", "out"}});
        add(dropped, number(k.droppedIn), {{"direction", "in"}});
        families.push_back(std::move(dropped));
        families.push_back(counter("roomchat_cluster_name_conflicts_total",
                                   "Members disconnected because another node held their name",
                                   k.conflicts));
        families.push_back(counter("roomchat_cluster_setups_refused_total",
                                   "Set-ups refused because the cluster could not answer (Redis "
                                   "down)",
                                   c.setupsRefusedClusterDown));
        families.push_back(counter("roomchat_cluster_stream_gaps_total",
                                   "Breaks seen in another node's sequence of publications to a "
                                   "room",
                                   k.gaps));
        families.push_back(counter("roomchat_cluster_publications_lost_total",
                                   "Publications of other nodes that those breaks skipped",
                                   k.lost));
    }
    if (s.certificateExpiry) {
        families.push_back(gauge("roomchat_certificate_expiry_timestamp_seconds",
                                 "End of validity of the certificate new handshakes get, Unix time",
                                 static_cast<double>(*s.certificateExpiry)));
    }
    if (s.process.residentBytes) {
        families.push_back(gauge("process_resident_memory_bytes", "Resident memory size in bytes",
                                 *s.process.residentBytes));
    }
    if (s.process.openFds) {
        families.push_back(
            gauge("process_open_fds", "Number of open file descriptors", *s.process.openFds));
    }
    if (s.process.cpuSeconds) {
        families.push_back(single("process_cpu_seconds_total",
                                  "Total user and system CPU time spent in seconds",
                                  MetricType::Counter, *s.process.cpuSeconds));
    }
    if (s.process.startTime) {
        families.push_back(gauge("process_start_time_seconds",
                                 "Start time of the process since unix epoch in seconds",
                                 *s.process.startTime));
    }
    if (s.process.maxFds) {
        families.push_back(
            gauge("process_max_fds", "Maximum number of open file descriptors", *s.process.maxFds));
    }
    MetricFamily build =
        family("roomchat_build_info", "Always 1; the label names the version of roomchat-server",
               MetricType::Gauge);
    add(build, 1, {{"version", ROOMCHAT_VERSION}});
    families.push_back(std::move(build));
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
