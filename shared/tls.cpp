/*
 * Sets up OpenSSL for verified connections and turns its failures into readable text. A client's
 * settings come in two steps: useClientDefaults() on the context demands a valid certificate
 * chain, and verifyPeerName() on each connection, before its handshake, says whom the certificate
 * must name. OpenSSL's error queue is shared by all calls of a thread, so takeTlsError() empties
 * it after reading.
 */
#include "shared/tls.hpp"

#include "shared/address.hpp"
#include "shared/hex.hpp"
#include "shared/platform/system_error.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

namespace roomchat {

std::string roomDigest(std::string_view roomId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(roomId.data(), roomId.size(), digest, &size, EVP_sha256(), nullptr);
    // Four bytes give 8 hex digits. Should the digest fail, size is still 0 and the text is empty,
    // so unset bytes are not read.
    return hexEncode(digest, std::min(size, 4u));
}

void initTls() {
    // NO_ATEXIT leaves out OpenSSL's cleanup at exit; the strings loaded are the ones
    // takeTlsError() looks up.
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
}

bool useTls12Ciphers(SSL_CTX* ctx) {
    // This list governs TLS 1.2 and below; TLS 1.3 suites are set by another call.
    return SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
}

Status useClientDefaults(SSL_CTX* ctx) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (!useTls12Ciphers(ctx)) {
        return fail("cannot set the TLS 1.2 cipher suites");
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return success();
}

Status verifyPeerName(SSL* ssl, const std::string& host) {
    // A certificate whose sole name is its subject CN is not for this host, whatever the CN says;
    // "f*.example" is no wildcard either.
    SSL_set_hostflags(ssl,
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (isIpLiteral(host)) {
        // SNI cannot carry an address: match the certificate's IP addresses instead.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
            return fail("cannot set the address to verify");
        }
        return success();
    }
    // The first call tells the server which certificate to present, the second sets the name it is
    // checked against.
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
        return fail("cannot set the server name");
    }
    return success();
}

std::string takeTlsError(std::string_view whenEmpty) {
    // Peeks at the oldest entry, usually the root cause; the later ones are discarded below.
    unsigned long e = ERR_peek_error();
    std::string text;
    if (e == 0) {
        text = whenEmpty;
    } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
        // For a system error the reason is the errno value itself.
        text = systemErrorText(ERR_GET_REASON(e));
    } else if (const char* reason = ERR_reason_error_string(e)) {
        text = reason;
    } else {
        char buffer[256];
        ERR_error_string_n(e, buffer, sizeof buffer);
        text = buffer;
    }
    ERR_clear_error();
    return text;
}

Status checkCertificateFile(const std::string& path) {
    // Errors left by earlier calls would otherwise be reported as this file's.
    ERR_clear_error();
    std::unique_ptr<BIO, decltype(&BIO_free)> file(BIO_new_file(path.c_str(), "r"), BIO_free);
    if (!file) {
        return fail("cannot be read: " + takeTlsError("cannot open it"));
    }
    // Read as OpenSSL reads it for the trust store (X509_load_cert_crl_file).
    auto freeAll = [](STACK_OF(X509_INFO) * infos) {
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    };
    std::unique_ptr<STACK_OF(X509_INFO), decltype(freeAll)> infos(
        PEM_X509_INFO_read_bio(file.get(), nullptr, nullptr, nullptr), freeAll);
    if (!infos) {
        return fail("holds no certificate that can be read (PEM): " + takeTlsError("not PEM"));
    }
    int certificates = 0;
    for (int i = 0; i < sk_X509_INFO_num(infos.get()); ++i) {
        // An entry may hold just a CRL or a key, with x509 null, so a non-empty stack does not
        // prove a certificate.
        certificates += sk_X509_INFO_value(infos.get(), i)->x509 != nullptr ? 1 : 0;
    }
    ERR_clear_error();
    if (certificates == 0) {
        return fail("holds no certificate (PEM)");
    }
    return success();
}

}  // namespace roomchat
