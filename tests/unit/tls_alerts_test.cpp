// A client's alert in the operator's words, and the kinds of TLS error /metrics counts.
#include <gtest/gtest.h>

#include <string>

#include "server/tls_alerts.hpp"

using namespace roomchat::server;

namespace {

// One alert number with the two strings expected for it: the bare name, and the sentence built
// around that name. For 48 they are "unknown_ca" and a sentence ending in "(unknown CA)".
struct AlertCase {
    int alert;
    std::string name;
    std::string text;  // what the log says when a client sends it during the handshake
};

// The sentence depends on the group an alert falls in: a refused certificate (42 to 46 and 48),
// server name, TLS versions, cipher suites, or a handshake given up. Numbers outside those groups,
// such as 40 and 50, get the general "ended the handshake with an alert". 200 has no name, so the
// fallback "alert 200" serves as the name and also stands in the parentheses.
TEST(TlsAlerts, ClientAlertsInWords) {
    const AlertCase cases[] = {
        {48, "unknown_ca", "the client refused our certificate (unknown CA)"},
        {42, "bad_certificate", "the client refused our certificate (bad certificate)"},
        {43, "unsupported_certificate",
         "the client refused our certificate (unsupported certificate)"},
        {44, "certificate_revoked", "the client refused our certificate (certificate revoked)"},
        {45, "certificate_expired",
         "the client refused our certificate (certificate expired or not yet valid)"},
        {46, "certificate_unknown", "the client refused our certificate (certificate unknown)"},
        {112, "unrecognized_name", "the client refused our server name (unrecognized name)"},
        {70, "protocol_version", "the client refused our TLS versions (protocol version)"},
        {71, "insufficient_security",
         "the client refused our cipher suites (insufficient security)"},
        {90, "user_canceled", "the client gave up the handshake (user canceled)"},
        {0, "close_notify", "the client gave up the handshake (close notify)"},
        {50, "decode_error", "the client ended the handshake with an alert (decode error)"},
        {40, "handshake_failure",
         "the client ended the handshake with an alert (handshake failure)"},
        {200, "alert 200", "the client ended the handshake with an alert (alert 200)"},
    };
    for (const AlertCase& c : cases) {
        // A failed EXPECT lets the loop go on, so the streamed number tells which row failed.
        EXPECT_EQ(alertName(c.alert), c.name) << c.alert;
        EXPECT_EQ(clientAlertText(c.alert), c.text) << c.alert;
    }
}

// An alert may have a name and still share the "other" label: 40 and 0 are named in the test above
// but are counted together with 80 here.
TEST(TlsAlerts, ErrorKindsByTheAlertSent) {
    const std::pair<int, std::string> cases[] = {
        {20, "bad_record_mac"},
        {22, "record_overflow"},
        {10, "unexpected_message"},
        {50, "decode_error"},
        {47, "illegal_parameter"},
        {80, "other"},
        {40, "other"},
        {0, "other"},
    };
    for (const auto& [alert, label] : cases) {
        EXPECT_EQ(tlsErrorLabel(tlsErrorKind(alert)), label) << alert;
    }
    // No number in the table leads to peerAlert, so its label is checked directly.
    EXPECT_EQ(tlsErrorLabel(TlsErrorKind::peerAlert), "peer_alert");
}

}  // namespace
