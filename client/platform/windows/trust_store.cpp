// The trusted roots on Windows: OpenSSL reads no certificate store of the system, and a user has
// no CA file, so the certificates of the "ROOT" store are read with CryptoAPI and added to the
// context's X509 store (as curl does with its native-CA option). SSL_CERT_FILE, when set, names
// a file to trust instead, as on Linux.
//
// wincrypt.h defines names that OpenSSL's headers then take back (X509_NAME and others), so it
// comes first.
#include <windows.h>
// (after windows.h, which it needs)
#include <wincrypt.h>

#include "client/platform/trust_store.hpp"
#include "client/platform/windows/system_roots.hpp"

#include <memory>

#include <openssl/err.h>

#include "shared/platform/system_error.hpp"
#include "shared/platform/windows/utf16.hpp"

namespace roomchat {

Result<std::size_t> addSystemRoots(X509_STORE* store) {
    HCERTSTORE system = CertOpenSystemStoreW(0, L"ROOT");
    if (system == nullptr) {
        return fail(systemErrorText(static_cast<int>(GetLastError())));
    }
    std::size_t added = 0;
    PCCERT_CONTEXT certificate = nullptr;
    while ((certificate = CertEnumCertificatesInStore(system, certificate)) != nullptr) {
        if ((certificate->dwCertEncodingType & X509_ASN_ENCODING) == 0) {
            continue;
        }
        const unsigned char* der = certificate->pbCertEncoded;
        std::unique_ptr<X509, decltype(&X509_free)> x509(
            d2i_X509(nullptr, &der, static_cast<long>(certificate->cbCertEncoded)), X509_free);
        // One certificate OpenSSL cannot read, or one already there, leaves the others usable.
        if (x509 && X509_STORE_add_cert(store, x509.get()) == 1) {
            ++added;
        }
        ERR_clear_error();
    }
    CertCloseStore(system, 0);
    return added;
}

Status loadTrustedRoots(SSL_CTX* context) {
    if (GetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr, 0) > 0) {
        if (SSL_CTX_set_default_verify_paths(context) != 1) {
            return fail("cannot load the trusted roots");
        }
        return success();
    }
    auto added = addSystemRoots(SSL_CTX_get_cert_store(context));
    if (!added) {
        return fail("cannot open the system's ROOT certificate store: " + added.error());
    }
    return success();
}

std::optional<std::string> certificateFileVariable() {
    // OpenSSL reads the variable as UTF-16 and opens the file by its UTF-8 name, so any name
    // works; so here.
    DWORD size = GetEnvironmentVariableW(L"SSL_CERT_FILE", nullptr, 0);
    if (size <= 1) {
        return std::nullopt;
    }
    std::wstring file(size, L'\0');
    DWORD length = GetEnvironmentVariableW(L"SSL_CERT_FILE", file.data(), size);
    if (length == 0 || length >= size) {
        return std::nullopt;
    }
    file.resize(length);
    return utf8FromUtf16(file);
}

}  // namespace roomchat
