// The socket BIO on Windows. Winsock has no MSG_MORE: the bytes of a write that another follows
// at once are held here instead, up to kHeldBytes, and leave together with the next write's in
// one WSASend of two buffers, so that piped lines still share segments. A write without "more
// follows" (the last buffered line, close_notify, anything a read sends) takes all of them out.
#include "client/platform/socket_bio.hpp"
#include "client/platform/socket_bio_calls.hpp"

#include <algorithm>

#include "shared/platform/socket.hpp"
#include "shared/platform/system_error.hpp"

namespace roomchat {

namespace {

// What is held back at most; beyond it the bytes go at once.
constexpr std::size_t kHeldBytes = 64 * 1024;

// Sends the held bytes and then `size` bytes of data in one call. Returns the bytes of data
// sent, or -1 with the error in the state when nothing of data went (a part of the held bytes
// may have).
long sendGathered(SocketBioState* state, const char* data, std::size_t size) {
    WSABUF buffers[2];
    DWORD count = 0;
    if (!state->held.empty()) {
        buffers[count++] = {static_cast<ULONG>(state->held.size()), state->held.data()};
    }
    if (size > 0) {
        buffers[count++] = {static_cast<ULONG>(size), const_cast<char*>(data)};
    }
    DWORD sent = 0;
    if (WSASend(state->socket, buffers, count, &sent, 0, nullptr, nullptr) != 0) {
        state->lastError = WSAGetLastError();
        return -1;
    }
    const std::size_t fromHeld = std::min<std::size_t>(sent, state->held.size());
    state->held.erase(0, fromHeld);
    if (!state->held.empty()) {
        state->lastError = WSAEWOULDBLOCK;  // the rest waits for the socket to take it
        return -1;
    }
    return static_cast<long>(sent - fromHeld);
}

}  // namespace

int socketBioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    SocketBioState* state = socketBioState(bio);
    BIO_clear_retry_flags(bio);
    if (state->moreFollows && state->held.size() + size <= kHeldBytes) {
        state->held.append(data, size);
        *written = size;
        return 1;
    }
    // A record is at most about 16 KiB, far below what a WSABUF counts.
    long sent = sendGathered(state, data, std::min<std::size_t>(size, kHeldBytes));
    if (sent > 0 || (sent == 0 && size == 0)) {
        *written = static_cast<std::size_t>(sent);
        return 1;
    }
    if (sent == 0 || isTransientSocketError(state->lastError)) {
        BIO_set_retry_write(bio);
    }
    return 0;
}

int socketBioRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    SocketBioState* state = socketBioState(bio);
    BIO_clear_retry_flags(bio);
    const int n =
        recv(state->socket, data, static_cast<int>(std::min<std::size_t>(size, 1u << 30)), 0);
    if (n > 0) {
        *readBytes = static_cast<std::size_t>(n);
        return 1;
    }
    if (n == 0) {
        state->eof = true;
        return 0;
    }
    state->lastError = WSAGetLastError();
    if (isTransientSocketError(state->lastError)) {
        BIO_set_retry_read(bio);
    }
    return 0;
}

Result<bool> sendHeldBytes(SocketBioState& state) {
    if (state.held.empty()) {
        return true;
    }
    if (sendGathered(&state, nullptr, 0) < 0 && !isTransientSocketError(state.lastError)) {
        return fail(systemErrorText(state.lastError));
    }
    return state.held.empty();
}

}  // namespace roomchat
