/*
 * Carries OpenSSL's reads and writes over a socket through a custom BIO whose state lives in the
 * caller's SocketBioState. Each transfer makes one send or recv and leaves its outcome in that
 * state: `lastError` after a failure, `eof` after an orderly end. The retry flags tell OpenSSL
 * whether a failed call may be repeated.
 */
#include "socket_bio.hpp"

#include <cerrno>

#include "socket.hpp"

namespace roomchat {

namespace {

SocketBioState* stateOf(BIO* bio) {
    return static_cast<SocketBioState*>(BIO_get_data(bio));
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    SocketBioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the process instead of failing with EPIPE.
    int flags = MSG_NOSIGNAL | (state->moreFollows ? MSG_MORE : 0);
    ssize_t n = ::send(state->socket, data, size, flags);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    state->lastError = errno;
    if (isTransientSocketError(errno)) {
        BIO_set_retry_write(bio);
    }
    return 0;
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    SocketBioState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(state->socket, data, size, 0);
    if (n > 0) {
        *readBytes = static_cast<std::size_t>(n);
        return 1;
    }
    // Zero bytes means the peer closed its side; no retry flag is set, since repeating the read
    // cannot help.
    if (n == 0) {
        state->eof = true;
        return 0;
    }
    state->lastError = errno;
    if (isTransientSocketError(errno)) {
        BIO_set_retry_read(bio);
    }
    return 0;
}

long socketCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return stateOf(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socketCreate(BIO* bio) {
    // OpenSSL refuses reads and writes on a BIO not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// One method table for the whole process; it is never freed.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "roomchat socket");
        BIO_meth_set_write_ex(m, socketWrite);
        BIO_meth_set_read_ex(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

}  // namespace

BIO* newSocketBio(SocketBioState& state) {
    BIO* bio = BIO_new(socketMethod());
    // Only the pointer is kept, so `state` must outlive the BIO.
    BIO_set_data(bio, &state);
    return bio;
}

Result<bool> sendHeldBytes(SocketBioState&) {
    return true;  // the kernel holds them (MSG_MORE) and sends them with the next write
}

}  // namespace roomchat
