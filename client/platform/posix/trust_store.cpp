/*
 * Points a TLS context at OpenSSL's default verify paths and reads the certificate file override
 * from the environment.
 */
#include "client/platform/trust_store.hpp"

#include <cstdlib>

namespace roomchat {

Status loadTrustedRoots(SSL_CTX* context) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        return fail("cannot load the trusted roots");
    }
    return success();
}

std::optional<std::string> certificateFileVariable() {
    const char* file = std::getenv("SSL_CERT_FILE");
    if (file == nullptr || *file == '\0') {
        return std::nullopt;
    }
    // Copied, since a later change to the environment may invalidate getenv's pointer.
    return std::string(file);
}

}  // namespace roomchat
