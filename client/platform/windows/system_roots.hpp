// The Windows "ROOT" store in an OpenSSL X509 store, apart for the tests.
#pragma once

#include <cstddef>

#include <openssl/x509.h>

#include "shared/result.hpp"

namespace roomchat {

// Adds every certificate of the system's "ROOT" store to the store; the count added.
Result<std::size_t> addSystemRoots(X509_STORE* store);

}  // namespace roomchat
