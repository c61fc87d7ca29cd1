/*
 * Provides a BIO that collects OpenSSL's output in a caller's string, and an SSL_CTX that carries
 * the server's protocol settings, certificate and key. The BIO does no socket work: the string's
 * owner sends the bytes. The context is built in one pass, and the first step that fails ends it
 * with an error text.
 */
#include "tls_context.hpp"

#include <openssl/err.h>

namespace roomchat::server {
namespace {

int outputWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    // Takes everything and never asks for a retry, so a write does not stop halfway; bounding the
    // string is left to its owner.
    static_cast<std::string*>(BIO_get_data(bio))->append(data, size);
    *written = size;
    return 1;
}

long outputControl(BIO*, int command, long, void*) {
    // A flush has nothing to do: the owner sends what was appended.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int outputCreate(BIO* bio) {
    // A BIO whose method has a create callback starts uninitialised, and OpenSSL refuses to write
    // to it until this is set.
    BIO_set_init(bio, 1);
    return 1;
}

}  // namespace

// The BIO keeps a bare pointer to `out` and does not free it, so the string must outlive the BIO.
// The method table is built once, on the first call, and shared by every BIO made here.
BIO* newOutputBio(std::string* out) {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "roomchat out");
        BIO_meth_set_write_ex(m, outputWrite);
        BIO_meth_set_ctrl(m, outputControl);
        BIO_meth_set_create(m, outputCreate);
        return m;
    }();
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        BIO_set_data(bio, out);
    }
    return bio;
}

Result<SslCtxPtr> serverTlsContext(const std::string& certFile, const std::string& keyFile) {
    initTls();
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return fail("cannot create TLS context: " + takeTlsError("unknown error"));
    }
    SSL_CTX* c = ctx.get();
    SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
    // No resumption: TLS 1.2 tickets and session IDs, and TLS 1.3 tickets, are all off.
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    // SSL_OP_NO_TICKET alone would still let TLS 1.3 send stateful tickets; a count of zero stops
    // those too.
    SSL_CTX_set_num_tickets(c, 0);
    // Idle connections hold no record buffers: most members are idle most of the time.
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    if (!useTls12Ciphers(c)) {
        return fail("cannot set the TLS 1.2 ciphers: " + takeTlsError("unknown error"));
    }
    if (SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) != 1) {
        return fail("cannot load certificate " + certFile + ": " + takeTlsError("unknown error"));
    }
    if (SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        return fail("cannot load key " + keyFile + ": " + takeTlsError("unknown error"));
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        return fail("the key does not match the certificate: " + takeTlsError("unknown error"));
    }
    return ctx;
}

}  // namespace roomchat::server
