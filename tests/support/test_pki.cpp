/*
 * Makes two CAs and a set of leaf certificates and writes the files the tests use as PEM into a
 * temporary folder, removed at exit. TestPki::get() drives it once: makeCert() builds and signs a
 * certificate with a new key in memory, save() writes the pair through writePem(), and the
 * resulting paths fill the TestPki fields. A failure caught by check() is thrown out of get().
 */
#include "tests/support/test_pki.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testing_support {
namespace {

// These deleters let unique_ptr free the OpenSSL objects, also when check() throws halfway through
// building a certificate.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

void check(bool ok, const char* what) {
    if (!ok) {
        throw std::runtime_error(std::string("test PKI: ") + what);
    }
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a copy in the certificate, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

struct Issued {
    Cert cert;
    Key key;
};

// A certificate for `key`, signed by the issuer (or by itself when issuer is null).
Issued makeCert(const char* commonName, const char* subjectAltName, bool isCa, long fromSeconds,
                long toSeconds, const Issued* issuer) {
    // Gives each certificate of the process its own serial number. The counter has no lock:
    // makeCert() runs only inside the one-time initialisation in TestPki::get().
    static long serial = 1;
    Issued out;
    out.key.reset(EVP_EC_gen("P-256"));
    check(out.key != nullptr, "key");
    out.cert.reset(X509_new());
    X509* x = out.cert.get();
    // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
    // Both limits are offsets in seconds from now; a negative one lies in the past.
    X509_gmtime_adj(X509_getm_notBefore(x), fromSeconds);
    X509_gmtime_adj(X509_getm_notAfter(x), toSeconds);
    X509_set_pubkey(x, out.key.get());
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    // Without an issuer the certificate names itself, which works only because its subject name
    // was filled in above.
    X509* issuerCert = issuer ? issuer->cert.get() : x;
    X509_set_issuer_name(x, X509_get_subject_name(issuerCert));
    // "hash" is computed from the public key, so the key must be set by now. It also comes before
    // "keyid:always", which copies the issuer's identifier: a self-signed leaf is its own issuer
    // and must already have one.
    addExtension(x, issuerCert, NID_subject_key_identifier, "hash");
    if (isCa) {
        addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(x, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        addExtension(x, issuerCert, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(x, issuerCert, NID_key_usage, "critical,digitalSignature");
        addExtension(x, issuerCert, NID_ext_key_usage, "serverAuth");
        addExtension(x, issuerCert, NID_authority_key_identifier, "keyid:always");
    }
    if (subjectAltName) {
        addExtension(x, issuerCert, NID_subject_alt_name, subjectAltName);
    }
    // Signed last, since the signature covers everything set above; a field changed later would
    // make it invalid.
    EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
    check(X509_sign(x, signer, EVP_sha256()) > 0, "sign");
    return out;
}

// The key in clear, or encrypted under `passphrase` when one is given.
void writePem(const std::string& path, X509* cert, EVP_PKEY* key,
              const std::string& passphrase = {}) {
    FILE* f = std::fopen(path.c_str(), "w");
    check(f != nullptr, "open");
    const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
    auto* phrase = reinterpret_cast<const unsigned char*>(passphrase.data());
    // A certificate is written when one is given, otherwise the key. With a null cipher the key is
    // written unencrypted and the phrase is not used.
    bool ok =
        cert ? PEM_write_X509(f, cert) == 1
             : PEM_write_PrivateKey(f, key, cipher, phrase, static_cast<int>(passphrase.size()),
                                    nullptr, nullptr) == 1;
    // Closed before the check, so that a failed write does not leak the file when check() throws.
    std::fclose(f);
    check(ok, "write");
}

CertFiles save(const std::string& dir, const std::string& stem, const Issued& issued,
               const std::string& passphrase = {}) {
    CertFiles files{dir + "/" + stem + ".pem", dir + "/" + stem + ".key"};
    writePem(files.cert, issued.cert.get(), nullptr);
    writePem(files.key, nullptr, issued.key.get(), passphrase);
    return files;
}

// A copy apart from TestPki::dir: removeFolder() is registered while pki is still being built, so
// at exit it runs after pki has been destroyed.
std::string folder;

const char* const kManyNames =
    "DNS:chat.example,IP:192.0.2.7,DNS:bad\x1b[2Jname.example,IP:2001:db8::7,DNS:e.example,"
    "DNS:f.example";

void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

const TestPki& TestPki::get() {
    // A local static is initialised once even when a test and a server thread ask together; the
    // second waits. If the initialisation throws, the next call starts afresh with a new folder.
    static const TestPki pki = [] {
        TestPki p;
        std::string pattern = (std::filesystem::temp_directory_path() / "roomchat-pki-XXXXXX");
        check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
        p.dir = folder = pattern;
        // Registered as soon as the folder exists, so it is removed at exit even if a later step
        // throws.
        std::atexit(removeFolder);

        constexpr long kDay = 24 * 60 * 60;
        const char* localNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
        Issued ca = makeCert("roomchat test CA", nullptr, true, -kDay, 30 * kDay, nullptr);
        p.caFile = p.dir + "/ca.pem";
        writePem(p.caFile, ca.cert.get(), nullptr);
        p.localhost = save(p.dir, "localhost",
                           makeCert("localhost", localNames, false, -kDay, 30 * kDay, &ca));
        p.renewed =
            save(p.dir, "renewed", makeCert("localhost", localNames, false, -kDay, 60 * kDay, &ca));
        p.otherHost =
            save(p.dir, "other",
                 makeCert("other.example", "DNS:other.example", false, -kDay, 30 * kDay, &ca));
        // Valid from 259200 seconds ago until 86400 seconds ago, so it ended a day before it was
        // made.
        p.expired =
            save(p.dir, "expired", makeCert("localhost", localNames, false, -3 * kDay, -kDay, &ca));
        p.selfSigned = save(p.dir, "self",
                            makeCert("localhost", localNames, false, -kDay, 30 * kDay, nullptr));
        // This CA is never written to a file and is not in caFile, so a client that trusts only
        // caFile finds no trusted issuer for the leaf below.
        Issued stranger =
            makeCert("roomchat stranger CA", nullptr, true, -kDay, 30 * kDay, nullptr);
        p.untrusted = save(p.dir, "untrusted",
                           makeCert("localhost", localNames, false, -kDay, 30 * kDay, &stranger));
        p.cnOnly =
            save(p.dir, "cn-only", makeCert("localhost", nullptr, false, -kDay, 30 * kDay, &ca));
        p.expiring =
            save(p.dir, "expiring", makeCert("localhost", localNames, false, -kDay, 3 * kDay, &ca));
        p.future =
            save(p.dir, "future", makeCert("localhost", localNames, false, kDay, 30 * kDay, &ca));
        p.passphrase =
            save(p.dir, "passphrase",
                 makeCert("localhost", localNames, false, -kDay, 30 * kDay, &ca), "roomchat");
        p.manyNames = save(p.dir, "many-names",
                           makeCert("chat.example", kManyNames, false, -kDay, 30 * kDay, &ca));
        return p;
    }();
    return pki;
}

}  // namespace testing_support
