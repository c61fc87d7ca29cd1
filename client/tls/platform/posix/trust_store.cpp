/*
 * Points the context at OpenSSL's default CA locations; missing ones still count as success.
 */
#include "trust_store.hpp"

namespace roomchat {

Status loadTrustedRoots(SSL_CTX* context) {
    if (SSL_CTX_set_default_verify_paths(context) != 1) {
        return fail("cannot load the trusted roots");
    }
    return success();
}

}  // namespace roomchat
