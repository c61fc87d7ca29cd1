/*
 * Carries a BIO's reads and writes to its socket, one send or recv for each callback. Outcomes
 * that the return value cannot express go into the shared SocketBioState: the errno of a failure,
 * or the end of the stream.
 */
#include "client/platform/socket_bio.hpp"
#include "client/platform/socket_bio_calls.hpp"

#include <cerrno>

#include "shared/platform/socket.hpp"

namespace roomchat {

int socketBioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    SocketBioState* state = socketBioState(bio);
    BIO_clear_retry_flags(bio);
    int flags = MSG_NOSIGNAL | (state->moreFollows ? MSG_MORE : 0);
    ssize_t n = ::send(state->socket, data, size, flags);
    // A short count is a success too: if the kernel takes 4096 of 16384 bytes, the caller goes on
    // from there.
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

int socketBioRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    SocketBioState* state = socketBioState(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(state->socket, data, size, 0);
    if (n > 0) {
        *readBytes = static_cast<std::size_t>(n);
        return 1;
    }
    // No retry flag here: that is what tells a closed stream from an empty one.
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

Result<bool> sendHeldBytes(SocketBioState&) {
    return true;  // the kernel holds them (MSG_MORE) and sends them with the next write
}

}  // namespace roomchat
