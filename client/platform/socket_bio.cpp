/*
 * Builds socket BIOs from one shared method table, joining the system's read and write callbacks
 * to the control and creation handlers here. Each BIO holds only a pointer to the caller's state,
 * through which its callbacks work.
 */
#include "client/platform/socket_bio.hpp"

#include "client/platform/socket_bio_calls.hpp"

namespace roomchat {

namespace {

long socketCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            // OpenSSL flushes during the handshake and takes 0 as a failure.
            return 1;
        case BIO_CTRL_EOF:
            return socketBioState(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socketCreate(BIO* bio) {
    // A new BIO starts uninitialised, and OpenSSL refuses reads and writes on it until this is
    // set.
    BIO_set_init(bio, 1);
    return 1;
}

// One method table for the whole process; it is never freed.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "roomchat socket");
        BIO_meth_set_write_ex(m, socketBioWrite);
        BIO_meth_set_read_ex(m, socketBioRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

}  // namespace

BIO* newSocketBio(SocketBioState& state) {
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, &state);
    return bio;
}

}  // namespace roomchat
