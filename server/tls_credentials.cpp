/*
 * Loads a certificate chain and key into credentials for GnuTLS sessions, and describes
 * certificates for the log. Files go through OpenSSL, which parses them and checks that they
 * match; the result is then written as PEM into memory and read from there by GnuTLS. The leaf
 * certificate is kept beside the GnuTLS handles, so the summary, expiry and warning functions can
 * work on it later without reading the file again. Those functions take the current time as an
 * argument, so one `now` gives consistent answers across them.
 */
#include "server/tls_credentials.hpp"

#include <memory>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "server/server_log.hpp"
#include "shared/escape.hpp"
#include "shared/hex.hpp"

namespace roomchat::server {
namespace {

// "2026-01-31T12:00:00Z"
std::string timeText(const ASN1_TIME* time) {
    std::tm tm{};
    // Stays "?" when the time cannot be converted, so callers can always put the result in a
    // message.
    char text[32] = "?";
    if (ASN1_TIME_to_tm(time, &tm) == 1) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    return text;
}

// One subjectAltName entry as "DNS:name" or "IP:address"; other kinds by their kind alone.
std::string nameText(const GENERAL_NAME* name) {
    std::string text;
    if (name->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = name->d.dNSName;
        text = "DNS:";
        // The name comes from the certificate and is not guaranteed to end in a NUL, so it is
        // passed with its length and escaped before it reaches a log line.
        appendForLog(text,
                     std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                      static_cast<std::size_t>(ASN1_STRING_length(dns))));
    } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        int length = ASN1_STRING_length(ip);
        char address[INET6_ADDRSTRLEN] = "?";
        // An address is raw bytes, 4 for IPv4 and 16 for IPv6; an entry of another length is shown
        // as "IP:?".
        if (length == 4 || length == 16) {
            inet_ntop(length == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(ip), address,
                      sizeof address);
        }
        text = std::string("IP:") + address;
    } else {
        text = "other";
    }
    return text;
}

// The key's passphrase callback: no passphrase, at once. `asked` points to a flag that says a
// passphrase was wanted, so the failure can say so; it is set only while a key loads.
int refusePassphrase(char* /*buffer*/, int /*size*/, int /*writing*/, void* asked) {
    if (asked != nullptr) {
        *static_cast<bool*>(asked) = true;
    }
    // A negative result tells OpenSSL that there is no passphrase; 0 would be the length of an
    // empty one.
    return -1;
}

// A start equal to `now` counts as begun, since X509_cmp_time() gives -1 for equal times.
bool notYetValid(X509* cert, std::time_t now) {
    // 1: the start is after now; 0 is a time that cannot be read, which the load has refused.
    return X509_cmp_time(X509_get0_notBefore(cert), &now) > 0;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Only a view into the BIO's own memory: it holds as long as the BIO lives and is not written to
// again.
gnutls_datum_t datumOf(BIO* bio) {
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    return gnutls_datum_t{reinterpret_cast<unsigned char*>(data),
                          static_cast<unsigned int>(size > 0 ? size : 0)};
}

// GnuTLS's credentials from the chain and key as OpenSSL loaded and checked them, handed over in
// memory: the files are read once, by one parser, and the key's copy lives in OpenSSL's secure
// memory, cleared when it is freed.
Status passToGnutls(SSL_CTX* ctx, ServerCredentials& credentials) {
    BioPtr chain(BIO_new(BIO_s_mem()));
    BioPtr key(BIO_new(BIO_s_secmem()));
    if (!chain || !key) {
        return fail("out of memory");
    }
    // The leaf goes first and its issuers follow, the order in which GnuTLS expects a chain.
    // `written` turns false at the first failure and skips the later writes, so one test below
    // covers them all.
    bool written = PEM_write_bio_X509(chain.get(), SSL_CTX_get0_certificate(ctx)) == 1;
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get0_chain_certs(ctx, &extra);
    // With no extra certificates `extra` may be null; sk_X509_num() then gives -1 and the loop
    // does not run.
    for (int i = 0; written && i < sk_X509_num(extra); ++i) {
        written = PEM_write_bio_X509(chain.get(), sk_X509_value(extra, i)) == 1;
    }
    // No cipher is given, so the key is written unencrypted; that is why its BIO is the one in
    // secure memory.
    written = written && PEM_write_bio_PrivateKey(key.get(), SSL_CTX_get0_privatekey(ctx), nullptr,
                                                  nullptr, 0, nullptr, nullptr) == 1;
    if (!written) {
        return fail("cannot pass the certificate to GnuTLS: " + takeTlsError("unknown error"));
    }
    // From here on a failure may leave `credentials` half filled; its destructor frees whichever
    // handles were set.
    if (int rc = gnutls_certificate_allocate_credentials(&credentials.certificate); rc < 0) {
        return fail(std::string("cannot create TLS credentials: ") + gnutls_strerror(rc));
    }
    gnutls_datum_t chainPem = datumOf(chain.get());
    gnutls_datum_t keyPem = datumOf(key.get());
    if (int rc = gnutls_certificate_set_x509_key_mem2(credentials.certificate, &chainPem, &keyPem,
                                                      GNUTLS_X509_FMT_PEM, nullptr, 0);
        rc < 0) {
        return fail(std::string("GnuTLS refuses the certificate: ") + gnutls_strerror(rc));
    }
    // On a syntax error GnuTLS points this at the place in the priority string that it could not
    // read.
    const char* where = nullptr;
    if (int rc = gnutls_priority_init(&credentials.priority, kGnutlsPriority, &where); rc < 0) {
        return fail(std::string("cannot set the TLS priorities: ") + gnutls_strerror(rc) + " at " +
                    (where != nullptr ? where : "?"));
    }
    return success();
}

}  // namespace

// Handles start as null and loading can stop between them, so each is tested before it is freed.
ServerCredentials::~ServerCredentials() {
    if (priority != nullptr) {
        gnutls_priority_deinit(priority);
    }
    if (certificate != nullptr) {
        gnutls_certificate_free_credentials(certificate);
    }
}

std::string certificateSummary(X509* cert) {
    std::string text = "serial ";
    using Bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    Bignum serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
    if (serial) {
        std::string bytes(static_cast<std::size_t>(BN_num_bytes(serial.get())), '\0');
        BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(bytes.data()));
        // Zero has no bytes in a BIGNUM, so it is written out as "00"; a serial of 10 is one byte
        // and reads "0a".
        text += bytes.empty()
                    ? "00"
                    : hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    } else {
        text += "?";
    }
    text += ", names";
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    Names names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    // `names` is null when the extension is absent or cannot be decoded; both are shown as "none".
    int count = names ? sk_GENERAL_NAME_num(names.get()) : 0;
    if (count == 0) {
        text += " none";
    }
    for (int i = 0; i < count; ++i) {
        text += " " + nameText(sk_GENERAL_NAME_value(names.get(), i));
    }
    return text + ", expires " + certificateEndText(cert);
}

std::string certificateEndText(X509* cert) {
    return timeText(X509_get0_notAfter(cert));
}

// An end equal to `now` counts as expired, as it does in certificateWarnings().
bool certificateExpired(X509* cert, std::time_t now) {
    // -1: the end is at or before now; 0 is a time that cannot be read, which
    // certificateWarnings() reports.
    return X509_cmp_time(X509_get0_notAfter(cert), &now) < 0;
}

// Gives one reason at most. An unreadable end does not refuse the reload, because
// certificateExpired() is false for it.
std::string reloadRefusal(X509* cert, const std::string& certFile, std::time_t now) {
    if (certificateExpired(cert, now)) {
        return "the certificate " + certFile + " expired on " + certificateEndText(cert);
    }
    if (notYetValid(cert, now)) {
        return "the certificate " + certFile + " is not valid before " +
               timeText(X509_get0_notBefore(cert));
    }
    return {};
}

void logCertificate(std::string_view what, const std::string& certFile, X509* cert,
                    std::time_t now) {
    logLine({what, " ", certFile, ": ", certificateSummary(cert)});
    for (const std::string& warning : certificateWarnings(cert, now)) {
        logLine({warning});
    }
}

std::vector<std::string> certificateWarnings(X509* cert, std::time_t now) {
    std::vector<std::string> warnings;
    if (X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) < 0) {
        warnings.push_back(
            "warning: the certificate has no subjectAltName; clients match names there only and "
            "will refuse it");
    }
    if (notYetValid(cert, now)) {
        warnings.push_back("warning: the certificate is not valid before " +
                           timeText(X509_get0_notBefore(cert)) +
                           "; clients will refuse it until then");
    }
    const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
    using Asn1Time = std::unique_ptr<ASN1_TIME, decltype(&ASN1_TIME_free)>;
    Asn1Time current(ASN1_TIME_set(nullptr, now), ASN1_TIME_free);
    int days = 0;
    int seconds = 0;
    // The difference runs from `current` to the end of validity, so it is positive while time is
    // left. A failed ASN1_TIME_set() gets the same warning as an unreadable end.
    if (!current || ASN1_TIME_diff(&days, &seconds, current.get(), notAfter) != 1) {
        warnings.push_back("warning: the certificate's end of validity cannot be read");
    } else if (days < 0 || seconds < 0 || (days == 0 && seconds == 0)) {
        warnings.push_back("warning: the certificate expired on " + timeText(notAfter) +
                           "; clients will refuse it");
    } else if (days < kCertificateWarningDays) {
        // Days are whole days, rounded down: 36 hours left reads "in 1 day", and 12 hours "less
        // than a day". With 13 days and 23 hours left the warning appears; with exactly 14 days it
        // does not.
        warnings.push_back("warning: the certificate expires on " + timeText(notAfter) + ", in " +
                           (days == 0 ? std::string("less than a day")
                                      : std::to_string(days) + (days == 1 ? " day" : " days")));
    }
    return warnings;
}

Result<std::shared_ptr<const ServerCredentials>> loadServerCredentials(const std::string& certFile,
                                                                       const std::string& keyFile) {
    initTls();
    // OpenSSL reads and checks the pair (and the certificate is kept for the log and the expiry
    // metric); the sessions are GnuTLS's, with the policy of kGnutlsPriority.
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) {
        return fail("cannot create TLS context: " + takeTlsError("unknown error"));
    }
    SSL_CTX* c = ctx.get();
    bool passphraseAsked = false;
    // Must be set before the files are read: OpenSSL's default callback would prompt and block.
    SSL_CTX_set_default_passwd_cb(c, refusePassphrase);
    SSL_CTX_set_default_passwd_cb_userdata(c, &passphraseAsked);
    const bool chainLoaded = SSL_CTX_use_certificate_chain_file(c, certFile.c_str()) == 1;
    const bool keyLoaded =
        chainLoaded && SSL_CTX_use_PrivateKey_file(c, keyFile.c_str(), SSL_FILETYPE_PEM) == 1;
    // The flag dies with this call; the callback stays, refusing.
    SSL_CTX_set_default_passwd_cb_userdata(c, nullptr);
    if (!chainLoaded) {
        return fail("cannot load certificate " + certFile + ": " + takeTlsError("unknown error"));
    }
    if (!keyLoaded && passphraseAsked) {
        // OpenSSL's error queue belongs to the thread; entries left here would turn up in the text
        // of a later, unrelated failure.
        ERR_clear_error();
        return fail("cannot load key " + keyFile +
                    ": it is protected by a passphrase, which the server never asks for; store "
                    "it without one, readable by the server alone");
    }
    if (!keyLoaded) {
        return fail("cannot load key " + keyFile + ": " + takeTlsError("unknown error"));
    }
    if (SSL_CTX_check_private_key(c) != 1) {
        return fail("the key " + keyFile + " does not match the certificate " + certFile + ": " +
                    takeTlsError("unknown error"));
    }
    auto credentials = std::make_shared<ServerCredentials>();
    if (auto passed = passToGnutls(c, *credentials); !passed) {
        return fail(passed.error());
    }
    X509* leaf = SSL_CTX_get0_certificate(c);
    // SSL_CTX_get0_certificate() only lends the certificate, and `ctx` is freed on return; the
    // extra reference keeps the leaf alive and is the one that its deleter releases.
    X509_up_ref(leaf);
    credentials->leaf.reset(leaf);
    // Filled while still mutable, then handed out as const, since many sessions share it.
    return std::shared_ptr<const ServerCredentials>(std::move(credentials));
}

}  // namespace roomchat::server
