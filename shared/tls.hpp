// OpenSSL pieces that the client and the server both use: start-up, the text of an OpenSSL
// failure, owners for OpenSSL objects, and the policy of every client connection this project
// makes (the chat client's to its server, the server's to Redis and its sentinels).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "shared/result.hpp"

namespace roomchat {

// The TLS 1.2 cipher suites both programs allow: forward secrecy (ECDHE) and an AEAD cipher
// only, so no static-RSA key exchange and no CBC mode with its padding-oracle history. TLS 1.3
// suites are all of that already and keep OpenSSL's defaults.
inline constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The same policy as GnuTLS's priority string, for the server's chat sessions: TLS 1.3 and 1.2,
// the six TLS 1.2 suites above (ECDHE with ECDSA or RSA, AES-GCM or ChaCha20-Poly1305), no
// SHA-1 signatures, and X25519 first, the group OpenSSL clients send a key share for (P-256
// first would cost them a HelloRetryRequest). The server's order decides, in the order of the
// list above; GnuTLS has one cipher order for both versions, so TLS 1.3 too prefers AES-128-GCM
// (with SHA-256, cheaper in the handshake than AES-256's SHA-384). Written out rather than built
// on NORMAL or @SYSTEM, so that no change of defaults widens it.
inline constexpr const char* kGnutlsPriority =
    "NONE:+VERS-TLS1.3:+VERS-TLS1.2:+ECDHE-ECDSA:+ECDHE-RSA:"
    "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AEAD:"
    "+SIGN-ALL:-SIGN-RSA-SHA1:-SIGN-ECDSA-SHA1:-SIGN-DSA-SHA1:"
    "+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+COMP-NULL:+CTYPE-X509:%SERVER_PRECEDENCE";

// Limits the context's TLS 1.2 suites to kTls12Ciphers. False when OpenSSL refuses the list.
bool useTls12Ciphers(SSL_CTX* ctx);

// The client side's defaults, set on a new client context: TLS 1.2 at least, kTls12Ciphers for
// TLS 1.2, and the peer's certificate always verified. The caller adds the roots it trusts.
Status useClientDefaults(SSL_CTX* ctx);

// Names the peer that the certificate must be for, on a client connection not yet shaken hands.
// A host name goes out as SNI and must match one of the certificate's DNS names; an IPv4 or
// IPv6 address (without brackets) is never sent as SNI and must match one of its IP addresses.
// Names come from the subjectAltName only, and a wildcard stands for a whole label or nothing.
Status verifyPeerName(SSL* ssl, const std::string& host);

// A short digest of a room ID for logs (the first 8 hex digits of its SHA-256): the ID itself is
// the only key to the room and must never appear there.
std::string roomDigest(std::string_view roomId);

// The readable text of the first error on this thread's OpenSSL error queue, or `whenEmpty`
// when there is none. The queue is cleared, so the next call starts afresh.
std::string takeTlsError(std::string_view whenEmpty = {});

// Whether a file of trusted certificates (SSL_CERT_FILE) gives OpenSSL anything to trust: it
// can be opened and holds at least one PEM certificate. The failure says why not, as "cannot be
// read: REASON" or "holds no certificate (PEM)". OpenSSL itself passes over such a file without
// a word, and the verify then fails as if no file were named.
Status checkCertificateFile(const std::string& path);

// Must run before any other OpenSSL call. Keeps OpenSSL from tearing down its global state at
// exit, while another thread may still be inside a call on a connection.
void initTls();

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct SslCtxDeleter {
    void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslPtr = std::unique_ptr<SSL, SslDeleter>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

}  // namespace roomchat
