// Certificates for the tests, made afresh in a temporary folder on first use: a test CA and
// leaf certificates signed by it. Nothing here is ever committed.
#pragma once

#include <string>

namespace testing_support {

struct CertFiles {
    std::string cert;  // PEM certificate
    std::string key;   // PEM private key
};

class TestPki {
  public:
    static const TestPki& get();

    std::string dir;
    std::string caFile;    // the root the client is told to trust through SSL_CERT_FILE
    CertFiles localhost;   // DNS localhost, IP 127.0.0.1 and ::1
    CertFiles renewed;     // the same names, another key and serial: localhost's successor
    CertFiles otherHost;   // DNS other.example only
    CertFiles expired;     // localhost names, validity over a day ago
    CertFiles selfSigned;  // localhost names, signed by itself
    CertFiles cnOnly;      // subject CN localhost and no subjectAltName
    CertFiles untrusted;   // localhost names, signed by a CA that nobody trusts
    CertFiles expiring;    // localhost names, valid for 3 days more
    CertFiles future;      // localhost names, valid from a day on
    CertFiles passphrase;  // localhost names, the key encrypted under the passphrase "roomchat"
    // Six names, none of them localhost's, one with an escape byte: what a mismatch names.
    CertFiles manyNames;

    // The environment entry that makes the client trust the test CA.
    std::string certFileEnv() const { return "SSL_CERT_FILE=" + caFile; }
};

}  // namespace testing_support
