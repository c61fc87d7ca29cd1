// The metrics' own parsing: the scrape's request line, the CPU time in /proc/PID/stat, and the
// text a snapshot renders to.
#include "server/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "server/metrics_endpoint.hpp"
#include "tests/support/promtool.hpp"

using namespace roomchat::server;
using testing_support::promtoolCheck;

namespace {

// One row of the request table: the bytes received so far, the answer they must get, and whether
// only the head is asked for. The name serves to tell rows apart in a failure message.
struct RequestCase {
    const char* name;
    std::string received;
    ScrapeAnswer answer;
    bool head = false;
};

// Classification works on whatever has arrived so far, so the rows cover unfinished input as well
// as good and bad requests. The method is compared case by case, the path must match whole apart
// from a query, and the version must be an HTTP/1 one.
TEST(ScrapeRequest, AnswersEachKindOfRequest) {
    // TlsHello is built with an explicit length of 7 because it holds a zero byte: from a plain
    // literal the string would end after four bytes and lose the two line feeds that complete it.
    // FullWithoutEnd is 26 bytes of request line and header name plus kMaxRequestBytes, so it is
    // over the bound without a blank line, while JustUnderTheBound is one byte short of it and may
    // still grow.
    const RequestCase cases[] = {
        {"Prometheus", "GET /metrics HTTP/1.1\r\nHost: x\r\nAccept: text/plain\r\n\r\n",
         ScrapeAnswer::metrics},
        {"Http10BareLineFeeds", "GET /metrics HTTP/1.0\n\n", ScrapeAnswer::metrics},
        {"QueryIgnored", "GET /metrics?x=1 HTTP/1.1\r\n\r\n", ScrapeAnswer::metrics},
        {"Head", "HEAD /metrics HTTP/1.1\r\n\r\n", ScrapeAnswer::metrics, true},
        {"NoBlankLineYet", "GET /metrics HTTP/1.1\r\nHost: x\r\n", ScrapeAnswer::incomplete},
        {"Nothing", "", ScrapeAnswer::incomplete},
        {"OtherPath", "GET / HTTP/1.1\r\n\r\n", ScrapeAnswer::notFound},
        {"LongerPath", "GET /metrics/x HTTP/1.1\r\n\r\n", ScrapeAnswer::notFound},
        {"HeadOtherPath", "HEAD /x HTTP/1.1\r\n\r\n", ScrapeAnswer::notFound, true},
        {"Post", "POST /metrics HTTP/1.1\r\n\r\n", ScrapeAnswer::badMethod},
        {"LowerCaseMethod", "get /metrics HTTP/1.1\r\n\r\n", ScrapeAnswer::badMethod},
        {"Http2", "GET /metrics HTTP/2.0\r\n\r\n", ScrapeAnswer::badRequest},
        {"NoVersion", "GET /metrics\r\n\r\n", ScrapeAnswer::badRequest},
        {"DoubleBlank", "GET  /metrics HTTP/1.1\r\n\r\n", ScrapeAnswer::badRequest},
        {"TrailingWord", "GET /metrics HTTP/1.1 x\r\n\r\n", ScrapeAnswer::badRequest},
        {"TlsHello", std::string("\x16\x03\x01\x02\x00\n\n", 7), ScrapeAnswer::badRequest},
        {"FullWithoutEnd", "GET /metrics HTTP/1.1\r\nX: " + std::string(kMaxRequestBytes, 'a'),
         ScrapeAnswer::tooLarge},
        {"JustUnderTheBound", std::string(kMaxRequestBytes - 1, 'a'), ScrapeAnswer::incomplete},
    };
    for (const RequestCase& c : cases) {
        ScrapeRequest r = classifyScrapeRequest(c.received);
        // EXPECT lets the loop go on, so one run reports each row that differs.
        EXPECT_EQ(r.answer, c.answer) << c.name;
        // The head flag is checked for refusals too: HeadOtherPath is not found, yet it must still
        // be known as a HEAD request.
        EXPECT_EQ(r.head, c.head) << c.name;
    }
}

// scrapeResponse turns a classification and the metrics text into the whole reply. The answer
// decides the status and whether the text is used at all, and the head flag whether it is sent.
TEST(ScrapeRequest, ResponsesCarryStatusLengthAndClose) {
    // The text "a 1\n" is four bytes long, hence Content-Length 4. The comparison is exact, so the
    // order of the headers counts as well.
    std::string ok = scrapeResponse({ScrapeAnswer::metrics}, "a 1\n");
    EXPECT_EQ(ok,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 4\r\nConnection: close\r\n\r\na 1\n");
    // A HEAD reply announces the length a GET would have, 4, but stops at the blank line.
    std::string head = scrapeResponse({ScrapeAnswer::metrics, true}, "a 1\n");
    EXPECT_TRUE(head.ends_with("Content-Length: 4\r\nConnection: close\r\n\r\n")) << head;
    std::string missing = scrapeResponse({ScrapeAnswer::notFound}, "a 1\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
    // The metrics text was passed in, but a reply for another path must not show it.
    EXPECT_EQ(missing.find("a 1"), std::string::npos);
    // The line breaks around Allow make sure that it is a header line of its own and names exactly
    // these two methods.
    EXPECT_NE(scrapeResponse({ScrapeAnswer::badMethod}, "").find("\r\nAllow: GET, HEAD\r\n"),
              std::string::npos);
    EXPECT_TRUE(scrapeResponse({ScrapeAnswer::tooLarge}, "").starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(scrapeResponse({ScrapeAnswer::badRequest}, "").starts_with("HTTP/1.1 400 "));
}

TEST(ProcessFigures, CpuTicksCountFromTheLastParenthesis) {
    // utime 14 and stime 15 are the 12th and 13th fields after the name.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 1 0";
    // In the tail, S is the first field after the name and the numbers 1 to 10 are the second to
    // the eleventh, so 250 and 50 land on the twelfth and thirteenth: 250 + 50 = 300 ticks.
    EXPECT_EQ(cpuTicksFromStat("1234 (roomchat-server)" + tail), 300u);
    EXPECT_EQ(cpuTicksFromStat("1234 (a) (b c)" + tail), 300u);  // a name with ") (" in it
    // A line that ends before both times, a negative time or a line without a parenthesis gives no
    // value at all, rather than a zero that would look like a real reading.
    EXPECT_EQ(cpuTicksFromStat("1234 (x) S 1 2"), std::nullopt);
    EXPECT_EQ(cpuTicksFromStat("1234 (x) S 1 2 3 4 5 6 7 8 9 10 -1 50"), std::nullopt);
    EXPECT_EQ(cpuTicksFromStat("no name at all"), std::nullopt);
    // The start, field 22, is the 20th after the name.
    EXPECT_EQ(startTicksFromStat("1234 (a) (b c)" + tail + " 98765 0 0\n"), 98765u);
    // The tail holds 19 fields, so a number added to it is the twentieth. It is read just as well
    // when it is the last one, with only the line feed after it.
    EXPECT_EQ(startTicksFromStat("1234 (a)" + tail + " 98765\n"), 98765u);
    // Without the added number the line stops at the nineteenth field, so there is no start to
    // read.
    EXPECT_EQ(startTicksFromStat("1234 (a)" + tail), std::nullopt);
    // This very process.
    ProcessFigures self = readProcessFigures();
    // Each figure is optional and the checks below dereference them, so the test has to stop here
    // if one is absent.
    ASSERT_TRUE(self.residentBytes && self.openFds && self.cpuSeconds && self.startTime &&
                self.maxFds);
    EXPECT_GT(*self.residentBytes, 0);
    EXPECT_GE(*self.openFds, 3);  // standard input, output and error at least
    EXPECT_GE(*self.maxFds, *self.openFds);
    // Started within the last hour (a test run is shorter), not in the future.
    const double now = static_cast<double>(std::time(nullptr));
    // time() drops the fraction of a second, so a process started at 100.9 and checked at 100.95
    // sees a now of 100. The extra second covers that.
    EXPECT_LE(*self.startTime, now + 1);
    EXPECT_GT(*self.startTime, now - 3600);
    EXPECT_EQ(readProcessFigures().startTime, self.startTime);  // the same at every scrape
}

// The shortest decimal that reads back as the same double; integers and Unix times plain.
TEST(MetricsText, ValuesAreShortDecimals) {
    // Some rows sit on either side of a change of notation: 0.0001 stays plain while 0.00001234
    // becomes 1.234e-05, and 12345678901 is written out while 1e17 gets an exponent. 0.1 + 0.2
    // needs all 17 digits, since a shorter text would read back as another double.
    const std::pair<double, const char*> cases[] = {
        // 16 significant digits, as prometheus-cpp writes, show this very double as
        // 0.07000000000000001.
        {0.07, "0.07"},
        {0.07000000000000001, "0.07"},  // the same double
        {0.1 + 0.2, "0.30000000000000004"},
        {7.0 / 100, "0.07"},
        {0, "0"},
        {-0.5, "-0.5"},
        {1, "1"},
        {12345678901, "12345678901"},
        {1900000000, "1900000000"},
        {1766001234.57, "1766001234.57"},
        {0.0001, "0.0001"},
        {0.00001234, "1.234e-05"},
        {1e17, "1e+17"},
        {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not a double
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(metricValue(value), text) << text;
        // NaN is unequal even to itself, so reading back is compared for finite values only.
        if (std::isfinite(value)) {
            EXPECT_EQ(std::stod(metricValue(value)), value) << text;  // it reads back
        }
    }
}

// A snapshot with every figure there, the cluster's too.
MetricsSnapshot everything() {
    MetricsSnapshot s;
    s.members = 7;
    s.rooms = 2;
    // Larger than 32 bits can hold (4294967295 at most), so a count narrowed on its way to the
    // text would show.
    s.counters.deliveries = 12345678901;
    // This count lives among the server's counters but is rendered as
    // roomchat_cluster_setups_refused_total.
    s.counters.setupsRefusedClusterDown = 3;
    // The array is indexed by the enumerator, so this row must come out under record_overflow,
    // with the other TLS reasons at 0.
    s.counters.tlsErrors[static_cast<std::size_t>(TlsErrorKind::recordOverflow)] = 4;
    // Each call adds one to its reason: taken ends at 1, look_alike at 2, and invalid stays at 0.
    s.counters.nameRefusal(NameRefusal::taken);
    s.counters.nameRefusal(NameRefusal::lookAlike);
    s.counters.nameRefusal(NameRefusal::lookAlike);
    s.counters.reloadFailures = 1;
    s.counters.certificateLoaded = 1'766'000'000;
    // The values are given by position: sent 3, received 4, dropped out 5, dropped in 6, name
    // conflicts 1, stream gaps 2, publications lost 9. Reordering the fields of the struct would
    // shift them without a compile error.
    s.cluster = roomchat::cluster::Counters{3, 4, 5, 6, 1, 2, 9};
    s.redisUp = true;
    s.certificateExpiry = 1'900'000'000;
    // By position too: the third value is the CPU time, the fourth the start time and the fifth
    // the descriptor limit, as the samples checked below show.
    s.process = ProcessFigures{123456789, 9, 0.07, 1'765'999'000.57, 65536};
    return s;
}

// Every family by name and type, as promtool reads them: exactly these, each once.
TEST(MetricsText, HoldsTheExpectedFamiliesAndPassesPromtool) {
    const std::string text = renderMetrics(everything());
    // Promtool judges the exposition format as a whole, which the comparisons after it do not.
    EXPECT_EQ(promtoolCheck(text), "status 0") << text;

    // Compared for equality below, so a family that is added, renamed, removed or given another
    // type must be changed here too. The cluster's families belong in the list only because the
    // snapshot has cluster counters.
    const std::map<std::string, std::string> expected = {
        {"roomchat_members", "gauge"},
        {"roomchat_rooms", "gauge"},
        {"roomchat_connections_handshaking", "gauge"},
        {"roomchat_connections_setting_up", "gauge"},
        {"roomchat_connections_accepted_total", "counter"},
        {"roomchat_connections_refused_total", "counter"},
        {"roomchat_handshake_failures_total", "counter"},
        {"roomchat_handshake_timeouts_total", "counter"},
        {"roomchat_heap_trims_total", "counter"},
        {"roomchat_setup_timeouts_total", "counter"},
        {"roomchat_protocol_errors_total", "counter"},
        {"roomchat_tls_errors_total", "counter"},
        {"roomchat_messages_received_total", "counter"},
        {"roomchat_deliveries_total", "counter"},
        {"roomchat_received_bytes_total", "counter"},
        {"roomchat_sent_bytes_total", "counter"},
        {"roomchat_senders_slowed_total", "counter"},
        {"roomchat_queue_full_drops_total", "counter"},
        {"roomchat_usernames_refused_total", "counter"},
        {"roomchat_certificate_reload_failures_total", "counter"},
        {"roomchat_certificate_last_reload_success_timestamp_seconds", "gauge"},
        {"roomchat_cluster_redis_up", "gauge"},
        {"roomchat_cluster_publications_sent_total", "counter"},
        {"roomchat_cluster_publications_received_total", "counter"},
        {"roomchat_cluster_publications_dropped_total", "counter"},
        {"roomchat_cluster_name_conflicts_total", "counter"},
        {"roomchat_cluster_setups_refused_total", "counter"},
        {"roomchat_cluster_stream_gaps_total", "counter"},
        {"roomchat_cluster_publications_lost_total", "counter"},
        {"roomchat_certificate_expiry_timestamp_seconds", "gauge"},
        {"process_resident_memory_bytes", "gauge"},
        {"process_open_fds", "gauge"},
        {"process_cpu_seconds_total", "counter"},
        {"process_start_time_seconds", "gauge"},
        {"process_max_fds", "gauge"},
        {"roomchat_build_info", "gauge"},
    };
    std::map<std::string, std::string> found;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("# TYPE ")) {
            // The prefix "# TYPE " is seven characters long, so what remains is the name and the
            // type, parted by a blank.
            std::istringstream words(line.substr(7));
            std::string name, type;
            words >> name >> type;
            // emplace does not replace an entry, so a second TYPE line for a name fails here. The
            // map comparison alone would not notice it.
            EXPECT_TRUE(found.emplace(name, type).second) << "twice: " << name;
        }
    }
    EXPECT_EQ(found, expected);

    // Each sample ends with its line feed, so that a value of 1 is not found in a 10. Reasons that
    // never occurred must still be shown, with 0.
    for (const char* sample : {
             "process_cpu_seconds_total 0.07\n",
             "process_start_time_seconds 1765999000.57\n",
             "process_max_fds 65536\n",
             "roomchat_build_info{version=\"" ROOMCHAT_EXPECTED_VERSION "\"} 1\n",
             "roomchat_usernames_refused_total{reason=\"taken\"} 1\n",
             "roomchat_usernames_refused_total{reason=\"look_alike\"} 2\n",
             "roomchat_usernames_refused_total{reason=\"invalid\"} 0\n",
             "roomchat_tls_errors_total{reason=\"bad_record_mac\"} 0\n",
             "roomchat_tls_errors_total{reason=\"record_overflow\"} 4\n",
             "roomchat_tls_errors_total{reason=\"unexpected_message\"} 0\n",
             "roomchat_tls_errors_total{reason=\"decode_error\"} 0\n",
             "roomchat_tls_errors_total{reason=\"illegal_parameter\"} 0\n",
             "roomchat_tls_errors_total{reason=\"other\"} 0\n",
             "roomchat_tls_errors_total{reason=\"peer_alert\"} 0\n",
             "roomchat_certificate_reload_failures_total 1\n",
             "roomchat_certificate_last_reload_success_timestamp_seconds 1766000000\n",
             "roomchat_cluster_setups_refused_total 3\n",
             "roomchat_cluster_stream_gaps_total 2\n",
             "roomchat_cluster_publications_lost_total 9\n",
         }) {
        EXPECT_NE(text.find(sample), std::string::npos) << sample << "\n" << text;
    }
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    // The search resumes one character further on, not after the match, because two neighbouring
    // lines share a line feed. In "\na 1\na 1\n" the part "\na 1\n" is found at 0 and at 4;
    // skipping its whole length of five would miss the second.
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// Each family of the table once, its HELP (no help needs escaping), then its TYPE, then its
// samples; and no family the table does not hold.
TEST(MetricsText, RendersEveryFamilyOfTheTableOnceWithHelpAndType) {
    // The line feed put in front lets the first line match patterns that begin with one, which tie
    // each search to the start of a line.
    const std::string text = "\n" + renderMetrics(everything());
    std::set<std::string_view> names;
    for (const MetricFamilyRow& family : metricFamilies()) {
        const std::string name(family.name);
        EXPECT_TRUE(names.insert(family.name).second) << "twice in the table: " << name;
        // The blank after the name keeps a longer name that starts with this one from being
        // counted.
        EXPECT_EQ(occurrences(text, "\n# HELP " + name + " "), 1u) << name;
        EXPECT_EQ(occurrences(text, "\n# TYPE " + name + " "), 1u) << name;
        // The pattern runs from HELP through TYPE into the name on the next line, so nothing may
        // stand between the two comments and the first sample.
        const std::string header =
            "\n# HELP " + name + " " + std::string(family.help) + "\n# TYPE " + name +
            (family.type == MetricType::counter ? " counter\n" : " gauge\n") + name;
        const auto at = text.find(header);
        ASSERT_NE(at, std::string::npos) << header << "\n" << text;
        // The character after the name shows that the sample bears exactly this name: a blank
        // leads to the value, a brace to the labels.
        const char next = text[at + header.size()];
        EXPECT_TRUE(next == ' ' || next == '{') << name;
    }
    // Each name of the table was found once, so equal totals leave no room for a family from
    // outside it.
    EXPECT_EQ(occurrences(text, "\n# HELP "), names.size()) << text;
    EXPECT_EQ(occurrences(text, "\n# TYPE "), names.size()) << text;
}

// Each count of the counters' tables shows its own field's value in its own family: a distinct
// value in every field, every sample found with its value.
TEST(MetricsText, ShowsEachCountUnderItsOwnFamily) {
    MetricsSnapshot s;
    // The cluster's counters are optional. They must exist before the macros below write to them,
    // and without them their families would not be rendered.
    s.cluster.emplace();
    // Raised before each use, so the first field gets 1001, the next 1002 and so on. As no value
    // comes twice, two fields mixed up cannot hide each other.
    std::uint64_t next = 1000;
    std::vector<std::string> samples;
    // Notes the full line to look for, with a line feed on both sides, so that neither a longer
    // name nor a longer number can match.
    auto expect = [&](std::string_view name, std::string labels, std::uint64_t value) {
        samples.push_back("\n" + std::string(name) + labels + " " + std::to_string(value) + "\n");
    };
// The counters' tables are macros that take other macros and apply one to each row. These
// definitions turn a row into two steps, setting the field and noting the sample, so a row added
// to a table is tested without any change here.
#define COUNT(field, name, help) \
    s.counters.field = ++next;   \
    expect(name, "", next);
// One value for each label, where slot i of the field belongs to values[i]. The labels come from
// the table itself; that an enumerator has the right one is checked by the tests that count by
// enumerator.
#define COUNT_BY(field, label, values, name, help)                            \
    for (std::size_t i = 0; i < values.size(); ++i) {                         \
        s.counters.field[i] = ++next;                                         \
        expect(name, "{" label "=\"" + std::string(values[i]) + "\"}", next); \
    }
#define TIMESTAMP(field, name, help)                     \
    s.counters.field = static_cast<std::time_t>(++next); \
    expect(name, "", next);
#define CLUSTER_COUNT(field, name, help) \
    s.cluster->field = ++next;           \
    expect(name, "", next);
// One row stands for two fields that share a family and differ in the direction label, so it uses
// up two values.
#define CLUSTER_OUT_IN(out, in, name, help)    \
    s.cluster->out = ++next;                   \
    expect(name, "{direction=\"out\"}", next); \
    s.cluster->in = ++next;                    \
    expect(name, "{direction=\"in\"}", next);
    // COUNT is passed twice: the fourth kind of row is set and expected just like the first, as a
    // plain field of the server's counters.
    ROOMCHAT_SERVER_COUNTERS(COUNT, COUNT_BY, TIMESTAMP, COUNT)
    ROOMCHAT_CLUSTER_COUNTERS(CLUSTER_COUNT, CLUSTER_OUT_IN)
#undef COUNT
#undef COUNT_BY
#undef TIMESTAMP
#undef CLUSTER_COUNT
#undef CLUSTER_OUT_IN
    const std::string text = "\n" + renderMetrics(s);
    for (const std::string& sample : samples) {
        EXPECT_EQ(occurrences(text, sample), 1u) << sample << text;
    }
}

TEST(CertificateExpiry, IsTheNotAfterAsUnixTime) {
    X509* cert = X509_new();
    ASSERT_NE(cert, nullptr);
    // X509_getm_notAfter gives access to the certificate's own field, so the time is written in
    // place. Nothing else is filled in, so the expiry must be readable from that field alone.
    ASSERT_NE(ASN1_TIME_set(X509_getm_notAfter(cert), 1'900'000'000), nullptr);
    auto expiry = certificateExpiry(cert);
    ASSERT_TRUE(expiry) << expiry.error();
    EXPECT_EQ(*expiry, 1'900'000'000);
    X509_free(cert);
    // A null certificate gives an error, not a time.
    EXPECT_FALSE(certificateExpiry(nullptr));
}

// Every family is there, typed, with the refusal reasons and nothing of a cluster when alone.
TEST(MetricsText, ShowsEveryFigureUnderItsName) {
    MetricsSnapshot s;
    s.members = 7;
    // A full source and a source with too many set-ups are shown under one reason, so these two
    // calls make per_source 2, and the third makes penalty 1.
    s.counters.refusal(Verdict::sourceFull);
    s.counters.refusal(Verdict::sourceSetupFull);
    s.counters.refusal(Verdict::penalized);
    s.counters.deliveries = 12345678901;
    s.certificateExpiry = 1'900'000'000;
    // The only process figure set; the others stay empty and must not be rendered, not even as 0.
    s.process.openFds = 9;
    std::string alone = renderMetrics(s);
    for (const char* line : {
             "# TYPE roomchat_members gauge\nroomchat_members 7\n",
             "roomchat_connections_refused_total{reason=\"per_source\"} 2\n",
             "roomchat_connections_refused_total{reason=\"setup_cap\"} 0\n",
             "roomchat_connections_refused_total{reason=\"max_connections\"} 0\n",
             "roomchat_connections_refused_total{reason=\"penalty\"} 1\n",
             "# TYPE roomchat_deliveries_total counter\nroomchat_deliveries_total 12345678901\n",
             "roomchat_certificate_expiry_timestamp_seconds 1900000000\n",
             "process_open_fds 9\n",
         }) {
        EXPECT_NE(alone.find(line), std::string::npos) << line << "\n" << alone;
    }
    // The word may appear nowhere, help texts included. That also covers the refused set-ups,
    // which are counted among the server's own counters.
    EXPECT_EQ(alone.find("cluster"), std::string::npos);
    EXPECT_EQ(alone.find("process_cpu_seconds_total"), std::string::npos);  // not read: left out

    // The same snapshot with cluster counters added: their presence alone decides whether the
    // families appear.
    s.cluster = roomchat::cluster::Counters{3, 4, 5, 6, 1, 0, 0};
    s.redisUp = true;
    std::string clustered = renderMetrics(s);
    for (const char* line : {
             "roomchat_cluster_redis_up 1\n",
             "roomchat_cluster_publications_sent_total 3\n",
             "roomchat_cluster_publications_received_total 4\n",
             "roomchat_cluster_publications_dropped_total{direction=\"out\"} 5\n",
             "roomchat_cluster_publications_dropped_total{direction=\"in\"} 6\n",
             "roomchat_cluster_name_conflicts_total 1\n",
         }) {
        EXPECT_NE(clustered.find(line), std::string::npos) << line << "\n" << clustered;
    }
}

}  // namespace
