#include "tls.hpp"

#include <cstring>

#include <unistd.h>

#include <openssl/err.h>

namespace roomchat {

void initTls() {
    OPENSSL_init_ssl(
        OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
        nullptr);
}

bool useTls12Ciphers(SSL_CTX* ctx) {
    return SSL_CTX_set_cipher_list(ctx, kTls12Ciphers) == 1;
}

std::string tlsErrorText() {
    unsigned long e = ERR_peek_error();
    if (e == 0) {
        return {};
    }
    if (ERR_GET_LIB(e) == ERR_LIB_SYS) {
        return std::strerror(ERR_GET_REASON(e));
    }
    if (const char* reason = ERR_reason_error_string(e)) {
        return reason;
    }
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

}  // namespace roomchat
