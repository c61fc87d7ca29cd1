// The owner of each chat session's GnuTLS session (their credentials: tls_credentials.hpp).
#pragma once

#include <memory>

#include <gnutls/gnutls.h>

namespace roomchat::server {

struct GnutlsSessionDeleter {
    void operator()(gnutls_session_int* session) const { gnutls_deinit(session); }
};
using GnutlsSessionPtr = std::unique_ptr<gnutls_session_int, GnutlsSessionDeleter>;

}  // namespace roomchat::server
