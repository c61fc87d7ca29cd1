// The metrics' own parsing: the scrape's request line, the CPU time in /proc/PID/stat, and the
// text a snapshot renders to.
#include "metrics.hpp"

#include <gtest/gtest.h>

#include <string>

#include <openssl/x509.h>

#include "metrics_endpoint.hpp"

using namespace roomchat::server;

namespace {

struct RequestCase {
    const char* name;
    std::string received;
    ScrapeAnswer answer;
    bool head = false;
};

TEST(ScrapeRequest, AnswersEachKindOfRequest) {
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
        EXPECT_EQ(r.answer, c.answer) << c.name;
        EXPECT_EQ(r.head, c.head) << c.name;
    }
}

TEST(ScrapeRequest, ResponsesCarryStatusLengthAndClose) {
    std::string ok = scrapeResponse({ScrapeAnswer::metrics}, "a 1\n");
    EXPECT_EQ(ok,
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
              "Content-Length: 4\r\nConnection: close\r\n\r\na 1\n");
    std::string head = scrapeResponse({ScrapeAnswer::metrics, true}, "a 1\n");
    EXPECT_TRUE(head.ends_with("Content-Length: 4\r\nConnection: close\r\n\r\n")) << head;
    std::string missing = scrapeResponse({ScrapeAnswer::notFound}, "a 1\n");
    EXPECT_TRUE(missing.starts_with("HTTP/1.1 404 Not Found\r\n")) << missing;
    EXPECT_EQ(missing.find("a 1"), std::string::npos);
    EXPECT_NE(scrapeResponse({ScrapeAnswer::badMethod}, "").find("\r\nAllow: GET, HEAD\r\n"),
              std::string::npos);
    EXPECT_TRUE(scrapeResponse({ScrapeAnswer::tooLarge}, "").starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(scrapeResponse({ScrapeAnswer::badRequest}, "").starts_with("HTTP/1.1 400 "));
}

TEST(ProcessFigures, CpuTicksCountFromTheLastParenthesis) {
    // utime 14 and stime 15 are the 12th and 13th fields after the name.
    const std::string tail = " S 1 2 3 4 5 6 7 8 9 10 250 50 0 0 20 0 1 0";
    EXPECT_EQ(cpuTicksFromStat("1234 (roomchat-server)" + tail), 300u);
    EXPECT_EQ(cpuTicksFromStat("1234 (a) (b c)" + tail), 300u);  // a name with ") (" in it
    EXPECT_EQ(cpuTicksFromStat("1234 (x) S 1 2"), std::nullopt);
    EXPECT_EQ(cpuTicksFromStat("1234 (x) S 1 2 3 4 5 6 7 8 9 10 -1 50"), std::nullopt);
    EXPECT_EQ(cpuTicksFromStat("no name at all"), std::nullopt);
    // This very process.
    ProcessFigures self = readProcessFigures();
    ASSERT_TRUE(self.residentBytes && self.openFds && self.cpuSeconds);
    EXPECT_GT(*self.residentBytes, 0);
    EXPECT_GE(*self.openFds, 3);  // standard input, output and error at least
}

TEST(CertificateExpiry, IsTheNotAfterAsUnixTime) {
    X509* cert = X509_new();
    ASSERT_NE(cert, nullptr);
    ASSERT_NE(ASN1_TIME_set(X509_getm_notAfter(cert), 1'900'000'000), nullptr);
    auto expiry = certificateExpiry(cert);
    ASSERT_TRUE(expiry) << expiry.error();
    EXPECT_EQ(*expiry, 1'900'000'000);
    X509_free(cert);
    EXPECT_FALSE(certificateExpiry(nullptr));
}

// Every family is there, typed, with the refusal reasons and nothing of a cluster when alone.
TEST(MetricsText, ShowsEveryFigureUnderItsName) {
    MetricsSnapshot s;
    s.members = 7;
    s.counters.refusal(Verdict::sourceFull);
    s.counters.refusal(Verdict::sourceSetupFull);
    s.counters.refusal(Verdict::penalized);
    s.counters.deliveries = 12345678901;
    s.certificateExpiry = 1'900'000'000;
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
    EXPECT_EQ(alone.find("cluster"), std::string::npos);
    EXPECT_EQ(alone.find("process_cpu_seconds_total"), std::string::npos);  // not read: left out

    s.cluster = ClusterFigures{true, 3, 4, 5, 6, 1};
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
