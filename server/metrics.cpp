#include "metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>
#include <vector>

#include <unistd.h>

#include <openssl/asn1.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include "descriptor_count.hpp"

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

}  // namespace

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
    return prometheus::TextSerializer().Serialize(families);
}

std::optional<std::uint64_t> cpuTicksFromStat(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    // After the name: state (field 3), then fields 4 to 13, then utime (14) and stime (15).
    std::string_view rest = stat.substr(close + 1);
    std::uint64_t ticks = 0;
    for (int field = 3; field <= 15; ++field) {
        auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) {
            return std::nullopt;
        }
        rest.remove_prefix(start);
        auto end = std::min(rest.find(' '), rest.size());
        if (field >= 14) {
            auto n = decimal(rest.substr(0, end));
            if (!n) {
                return std::nullopt;
            }
            ticks += *n;
        }
        rest.remove_prefix(end);
    }
    return ticks;
}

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
    auto ticks = cpuTicksFromStat(readFile("/proc/self/stat"));
    long perSecond = ::sysconf(_SC_CLK_TCK);
    if (ticks && perSecond > 0) {
        figures.cpuSeconds = number(*ticks) / static_cast<double>(perSecond);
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
