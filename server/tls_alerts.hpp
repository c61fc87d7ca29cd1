// TLS alerts as the server's log and /metrics name them: a client's alert in words an operator
// understands, and the kinds of TLS error that end a connection past its handshake. Pure
// functions over the alert numbers of RFC 8446 (which GnuTLS's gnutls_alert_description_t
// uses too), tested without a socket.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace roomchat::server {

// The alert's name as the RFC spells it ("unknown_ca"), or "alert N" for a number it does not
// define.
std::string alertName(int alert);

// What a client's alert during the handshake tells the operator: "the client refused our
// certificate (unknown CA)", "the client refused our TLS versions (protocol version)".
std::string clientAlertText(int alert);

// What ended a connection past its handshake on a TLS error, as /metrics counts it: the fatal
// alert the server sent for it (the five a hostile record earns; any other is `otherAlert`),
// or the peer's own fatal alert.
enum class TlsErrorKind : std::size_t {
    badRecordMac,
    recordOverflow,
    unexpectedMessage,
    decodeError,
    illegalParameter,
    otherAlert,
    peerAlert,
};
inline constexpr std::size_t kTlsErrorKinds = 7;
// Each kind's label value in /metrics, indexed by TlsErrorKind.
inline constexpr std::array<std::string_view, kTlsErrorKinds> kTlsErrorLabels = {
    "bad_record_mac",    "record_overflow", "unexpected_message", "decode_error",
    "illegal_parameter", "other",           "peer_alert",
};

// The kind of an error for which the server sent `alert`.
TlsErrorKind tlsErrorKind(int alert);
// The kind's label value in /metrics: "bad_record_mac", ..., "other", "peer_alert".
inline std::string_view tlsErrorLabel(TlsErrorKind kind) {
    return kTlsErrorLabels[static_cast<std::size_t>(kind)];
}

}  // namespace roomchat::server
