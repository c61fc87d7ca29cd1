// The certificate authorities that the client trusts. POSIX: OpenSSL's default paths, which
// SSL_CERT_FILE and SSL_CERT_DIR can change. Windows: the system's "ROOT" store, read with
// CryptoAPI, since OpenSSL does not read it; or, when SSL_CERT_FILE is set, that file instead.
#pragma once

#include <optional>
#include <string>

#include <openssl/ssl.h>

#include "shared/result.hpp"

namespace roomchat {

Status loadTrustedRoots(SSL_CTX* context);

// SSL_CERT_FILE as OpenSSL reads it (in UTF-8 on Windows), or nothing when it is unset or empty.
std::optional<std::string> certificateFileVariable();

}  // namespace roomchat
