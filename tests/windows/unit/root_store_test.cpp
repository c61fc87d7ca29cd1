#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <openssl/ssl.h>

#include "client/platform/trust_store.hpp"
#include "client/platform/windows/system_roots.hpp"

using namespace roomchat;

namespace {

// Wine copies the host's CA certificates into its "ROOT" store, as Windows ships its own.
TEST(RootStore, LoadsTheSystemsRootCertificates) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                  X509_STORE_free);
    auto added = addSystemRoots(store.get());
    ASSERT_TRUE(added) << added.error();
    EXPECT_GT(*added, 0u);
}

TEST(RootStore, ClientContextTrustsThemWithoutSslCertFile) {
    _putenv_s("SSL_CERT_FILE", "");  // an empty value removes the variable on Windows
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                              SSL_CTX_free);
    ASSERT_TRUE(loadTrustedRoots(context.get()));
    EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(context.get()))),
              0);
}

}  // namespace
