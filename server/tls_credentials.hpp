// The server's TLS credentials: every policy choice in one place.
#pragma once

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gnutls/gnutls.h>
#include <openssl/x509.h>

#include "shared/result.hpp"
#include "shared/tls.hpp"

namespace roomchat::server {

// The chat sessions run on GnuTLS (tls_pump.hpp): TLS 1.2 and 1.3; in 1.2 only ECDHE with AEAD,
// in the server's order (kGnutlsPriority); no session tickets, no session cache, so no resumption
// in either version; no renegotiation.
//
// The certificate, its key and the priorities that sessions are made with, and the certificate
// as loaded (for the log and the metrics). Every session holds a reference, since GnuTLS
// credentials are not reference-counted: after a reload the old ones stay until the last session
// made with them has ended.
struct ServerCredentials {
    ServerCredentials() = default;
    ServerCredentials(const ServerCredentials&) = delete;
    ServerCredentials& operator=(const ServerCredentials&) = delete;
    ~ServerCredentials();

    gnutls_certificate_credentials_t certificate = nullptr;
    gnutls_priority_t priority = nullptr;
    // The chain's first certificate, as OpenSSL loaded it.
    std::unique_ptr<X509, decltype(&X509_free)> leaf{nullptr, X509_free};
};

// Loads the chain and key of these files and checks that they belong together; every failure
// names the file it is about. OpenSSL only loads and checks the pair; GnuTLS's credentials are
// made from what it loaded. A key under a passphrase is refused at once: the server never asks
// for one (OpenSSL would ask on the terminal or standard input, and the loop would wait there).
// Logs nothing: see logCertificate().
Result<std::shared_ptr<const ServerCredentials>> loadServerCredentials(const std::string& certFile,
                                                                       const std::string& keyFile);

// "serial 0a, names DNS:localhost IP:127.0.0.1, expires 2026-01-31T12:00:00Z": what the log
// says of a certificate. Names are escaped for the log.
std::string certificateSummary(X509* cert);

// Whether the certificate's validity has ended at `now`, and when it ended or ends.
bool certificateExpired(X509* cert, std::time_t now);
std::string certificateEndText(X509* cert);

// Why a reload refuses a certificate that loads: its validity has ended, or has not begun (new
// clients would refuse it, while the old one still serves them). "" when it is valid at `now`.
std::string reloadRefusal(X509* cert, const std::string& certFile, std::time_t now);

// Logs "<what> <certFile>: <certificateSummary>", then each of certificateWarnings() in a line
// of its own: at start and at each reload, so the log always shows what new clients are given.
void logCertificate(std::string_view what, const std::string& certFile, X509* cert,
                    std::time_t now);

// What is wrong with a certificate that loads but that clients will soon refuse, or refuse
// already: no subjectAltName (clients match names there only), or an end of validity within
// kCertificateWarningDays of now, or past; a start of validity after now. One text for each,
// for a log line of its own.
inline constexpr int kCertificateWarningDays = 14;
std::vector<std::string> certificateWarnings(X509* cert, std::time_t now);

}  // namespace roomchat::server
