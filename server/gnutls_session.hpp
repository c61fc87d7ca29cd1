// Owners for the GnuTLS objects of the server's chat sessions.
#pragma once

#include <memory>

#include <gnutls/gnutls.h>

namespace roomchat::server {

// The certificate, its key and the priorities that sessions are made with.
struct GnutlsCredentials {
    GnutlsCredentials() = default;
    GnutlsCredentials(const GnutlsCredentials&) = delete;
    GnutlsCredentials& operator=(const GnutlsCredentials&) = delete;
    ~GnutlsCredentials() {
        if (priority != nullptr) {
            gnutls_priority_deinit(priority);
        }
        if (certificate != nullptr) {
            gnutls_certificate_free_credentials(certificate);
        }
    }

    gnutls_certificate_credentials_t certificate = nullptr;
    gnutls_priority_t priority = nullptr;
};

struct GnutlsSessionDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using GnutlsSessionPtr = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

}  // namespace roomchat::server
