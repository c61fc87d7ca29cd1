// The two calls each system's side of the socket BIO provides (posix/ or windows/socket_bio.cpp);
// the BIO method around them, the same on every system, is in socket_bio.cpp.
#pragma once

#include <cstddef>

#include <openssl/bio.h>

#include "client/platform/socket_bio.hpp"

namespace roomchat {

inline SocketBioState* socketBioState(BIO* bio) {
    return static_cast<SocketBioState*>(BIO_get_data(bio));
}

// BIO_meth_set_write_ex and BIO_meth_set_read_ex callbacks: 1 with the count done, or 0 with the
// retry flag set when the socket would block and the system's error in the state.
int socketBioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written);
int socketBioRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes);

}  // namespace roomchat
