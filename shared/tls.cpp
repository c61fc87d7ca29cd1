#include "tls.hpp"

#include "hex.hpp"
#include "system_error.hpp"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>

namespace roomchat {

std::string roomDigest(std::string_view roomId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(roomId.data(), roomId.size(), digest, &size, EVP_sha256(), nullptr);
    return hexEncode(digest, std::min(size, 4u));
}

void initTls() {
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
}

bool useTls12Ciphers(SSL_CTX* ctx) {
    return SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
}

std::string takeTlsError(std::string_view whenEmpty) {
    unsigned long e = ERR_peek_error();
    std::string text;
    if (e == 0) {
        text = whenEmpty;
    } else if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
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

}  // namespace roomchat
