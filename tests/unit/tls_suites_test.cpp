// The TLS 1.2 suites are written twice, as OpenSSL's list (the client, the Redis link) and in
// GnuTLS's priority string (the server's chat sessions): both must name the same suites.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include <gnutls/gnutls.h>
#include <openssl/ssl.h>

#include "shared/tls.hpp"

namespace {

// Suites as their two-byte IANA numbers.
using Suites = std::set<std::uint16_t>;

// Reads the suites back from a context after useTls12Ciphers has set it up, so the result is what
// OpenSSL made of the list rather than the text of the list.
Suites openSslTls12Suites() {
    // The context owns the cipher stack read below, so it must live until the loop is done and the
    // stack is not freed separately.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
    EXPECT_TRUE(ctx && roomchat::useTls12Ciphers(ctx.get()));
    Suites suites;
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(ctx.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* cipher = sk_SSL_CIPHER_value(ciphers, i);
        // OpenSSL keeps the TLS 1.3 suites under a setting of their own and still returns them
        // here. Without this filter they would enter the set and the comparison with GnuTLS would
        // fail.
        if (std::string_view(SSL_CIPHER_get_version(cipher)) != "TLSv1.3") {
            suites.insert(SSL_CIPHER_get_protocol_id(cipher));
        }
    }
    return suites;
}

// Both flags are raised here and never lowered, so the caller must pass them in as false.
Suites gnutlsTls12Suites(bool& tls13, bool& sha1Signatures) {
    gnutls_priority_t priority = nullptr;
    const char* where = nullptr;
    EXPECT_EQ(gnutls_priority_init(&priority, roomchat::kGnutlsPriority, &where), 0) << where;
    Suites suites;
    unsigned int index = 0;
    for (unsigned int i = 0;; ++i) {
        // i is a position in the priority string's order, while index receives the number GnuTLS
        // uses for the suite itself. The end of the list is known by the error code alone, as no
        // count is given.
        int rc = gnutls_priority_get_cipher_suite_index(priority, i, &index);
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) {
            break;
        }
        if (rc != 0) {
            continue;  // not available in this build
        }
        unsigned char id[2] = {};
        gnutls_protocol_t minVersion = GNUTLS_VERSION_UNKNOWN;
        if (gnutls_cipher_suite_info(index, id, nullptr, nullptr, nullptr, &minVersion) ==
            nullptr) {
            continue;
        }
        if (minVersion == GNUTLS_TLS1_3) {
            tls13 = true;
        } else {
            // The high byte comes first: 0xC0 and 0x2F make 0xC02F, the same form as
            // SSL_CIPHER_get_protocol_id returns.
            suites.insert(static_cast<std::uint16_t>(id[0] << 8 | id[1]));
        }
    }
    const unsigned int* signatures = nullptr;
    // The signature list belongs to the priority object, so it must be read before
    // gnutls_priority_deinit.
    int count = gnutls_priority_sign_list(priority, &signatures);
    for (int i = 0; i < count; ++i) {
        auto hash =
            gnutls_sign_get_hash_algorithm(static_cast<gnutls_sign_algorithm_t>(signatures[i]));
        sha1Signatures = sha1Signatures || hash == GNUTLS_DIG_SHA1;
    }
    gnutls_priority_deinit(priority);
    return suites;
}

TEST(TlsSuites, OpenSslListAndGnutlsPriorityNameTheSameTls12Suites) {
    bool tls13 = false;
    bool sha1Signatures = false;
    Suites gnutls = gnutlsTls12Suites(tls13, sha1Signatures);
    Suites openssl = openSslTls12Suites();
    // The fixed size keeps the equality below from passing on two empty sets. It has to change
    // whenever a suite is added or removed.
    EXPECT_EQ(openssl.size(), 6u);
    EXPECT_EQ(gnutls, openssl);
    EXPECT_TRUE(tls13);
    EXPECT_FALSE(sha1Signatures);
}

}  // namespace
