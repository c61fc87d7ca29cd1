/*
 * Turns a TLS alert number into text for the log or into an error kind for counting. One table
 * holds two spellings of each alert, and both text functions reach it through the same search; a
 * number it does not list comes out as "alert N" instead of failing. The pump uses
 * clientAlertText() for an alert that ends a handshake, and alertName() with tlsErrorKind() to
 * describe other TLS errors. Nothing here keeps state, so calls may come in any order.
 */
#include "server/tls_alerts.hpp"

#include <algorithm>

namespace roomchat::server {
namespace {

struct Alert {
    int number;
    std::string_view name;   // as the RFC spells it
    std::string_view words;  // as an operator reads it
};

constexpr Alert kAlerts[] = {
    {0, "close_notify", "close notify"},
    {10, "unexpected_message", "unexpected message"},
    {20, "bad_record_mac", "bad record MAC"},
    {22, "record_overflow", "record overflow"},
    {40, "handshake_failure", "handshake failure"},
    {42, "bad_certificate", "bad certificate"},
    {43, "unsupported_certificate", "unsupported certificate"},
    {44, "certificate_revoked", "certificate revoked"},
    {45, "certificate_expired", "certificate expired or not yet valid"},
    {46, "certificate_unknown", "certificate unknown"},
    {47, "illegal_parameter", "illegal parameter"},
    {48, "unknown_ca", "unknown CA"},
    {49, "access_denied", "access denied"},
    {50, "decode_error", "decode error"},
    {51, "decrypt_error", "decrypt error"},
    {70, "protocol_version", "protocol version"},
    {71, "insufficient_security", "insufficient security"},
    {80, "internal_error", "internal error"},
    {86, "inappropriate_fallback", "inappropriate fallback"},
    {90, "user_canceled", "user canceled"},
    {100, "no_renegotiation", "no renegotiation"},
    {109, "missing_extension", "missing extension"},
    {110, "unsupported_extension", "unsupported extension"},
    {112, "unrecognized_name", "unrecognized name"},
    {116, "certificate_required", "certificate required"},
    {120, "no_application_protocol", "no application protocol"},
};

// The result points into the constant table, so it never dangles; null means the number is not
// listed, which callers must test for.
const Alert* find(int alert) {
    const auto* at = std::find_if(std::begin(kAlerts), std::end(kAlerts),
                                  [alert](const Alert& a) { return a.number == alert; });
    return at == std::end(kAlerts) ? nullptr : at;
}

std::string wordsOf(int alert) {
    const Alert* known = find(alert);
    return known != nullptr ? std::string(known->words) : "alert " + std::to_string(alert);
}

}  // namespace

std::string alertName(int alert) {
    const Alert* known = find(alert);
    return known != nullptr ? std::string(known->name) : "alert " + std::to_string(alert);
}

// The switch picks the sentence and the table the words in parentheses: 44 gives "the client
// refused our certificate (certificate revoked)", while 41, not listed, gives "the client ended
// the handshake with an alert (alert 41)".
std::string clientAlertText(int alert) {
    const std::string why = " (" + wordsOf(alert) + ")";
    switch (alert) {
        // The run skips 47: illegal_parameter does not speak of the certificate, so it takes the
        // default sentence.
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 48:
            return "the client refused our certificate" + why;
        case 112:
            return "the client refused our server name" + why;
        case 70:
            return "the client refused our TLS versions" + why;
        case 71:
            return "the client refused our cipher suites" + why;
        case 0:
        case 90:
            return "the client gave up the handshake" + why;
        default:
            return "the client ended the handshake with an alert" + why;
    }
}

// Never yields peerAlert: the pump sets that kind itself for an alert it received. A listed alert
// without a case, such as 51, counts as otherAlert.
TlsErrorKind tlsErrorKind(int alert) {
    switch (alert) {
        case 20:
            return TlsErrorKind::badRecordMac;
        case 22:
            return TlsErrorKind::recordOverflow;
        case 10:
            return TlsErrorKind::unexpectedMessage;
        case 50:
            return TlsErrorKind::decodeError;
        case 47:
            return TlsErrorKind::illegalParameter;
        default:
            return TlsErrorKind::otherAlert;
    }
}

}  // namespace roomchat::server
