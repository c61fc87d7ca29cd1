// The server's TLS context: every policy choice in one place.
#pragma once

#include <ctime>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "result.hpp"
#include "tls.hpp"

namespace roomchat::server {

// TLS 1.2 and 1.3; in 1.2 only ECDHE with AEAD, in the server's order; no session tickets, no
// session cache, so no resumption in either version; no renegotiation; OpenSSL's buffers
// released while a connection is idle.
// Logs certificateWarnings() for the certificate it loads.
Result<SslCtxPtr> serverTlsContext(const std::string& certFile, const std::string& keyFile);

// What is wrong with a certificate that loads but that clients will soon refuse, or refuse
// already: no subjectAltName (clients match names there only), or an end of validity within
// kCertificateWarningDays of now, or past. One text for each, for a log line of its own.
inline constexpr int kCertificateWarningDays = 14;
std::vector<std::string> certificateWarnings(X509* cert, std::time_t now);

}  // namespace roomchat::server
