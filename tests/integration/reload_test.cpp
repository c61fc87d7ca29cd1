// SIGHUP reloads the server's certificate and key where they lie, as an ACME client's renewal
// hook does through `systemctl reload`: new handshakes get the new pair while members stay and
// chat on; a new pair that does not load leaves the old one serving, and the log says why.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "shared/hex.hpp"
#include "tests/integration/metrics_scrape.hpp"
#include "tests/integration/server_peers.hpp"

using namespace testing_support;

namespace {

// The certificate and key at fixed paths in a folder of the test's own, replaced in place.
class PairFolder {
  public:
    PairFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "roomchat-reload-XXXXXX";
        if (::mkdtemp(pattern.data()) != nullptr) {
            dir_ = pattern;
        }
    }
    ~PairFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PairFolder(const PairFolder&) = delete;
    PairFolder& operator=(const PairFolder&) = delete;

    std::string cert() const { return dir_ + "/cert.pem"; }
    std::string key() const { return dir_ + "/key.pem"; }
    std::vector<std::string> flags() const { return {"--cert", cert(), "--key", key()}; }

    // Each file written beside its place and renamed over it, as renewal tools do, so the
    // server never reads half a file.
    void put(const CertFiles& files) {
        place(files.cert, cert());
        place(files.key, key());
    }
    void place(const std::string& from, const std::string& to) {
        std::filesystem::copy_file(from, to + ".new",
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(to + ".new", to);
    }
    void write(const std::string& to, const std::string& text) {
        std::ofstream(to + ".new", std::ios::binary) << text;
        std::filesystem::rename(to + ".new", to);
    }

  private:
    std::string dir_;
};

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

// Lowercase hex of the serial's bytes, as the server's log writes it.
std::string serialText(X509* cert) {
    if (cert == nullptr) {
        return "no certificate";
    }
    std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(
        ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr), BN_free);
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(serial.get())), '\0');
    BN_bn2bin(serial.get(), reinterpret_cast<unsigned char*>(bytes.data()));
    return roomchat::hexEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Cert readCert(const CertFiles& files) {
    FILE* f = std::fopen(files.cert.c_str(), "r");
    if (f == nullptr) {
        return nullptr;
    }
    Cert cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
}

std::string fileSerial(const CertFiles& files) {
    return serialText(readCert(files).get());
}

// The start or the end of its validity, as the server's log writes it.
std::string fileTime(const CertFiles& files, bool start) {
    Cert cert = readCert(files);
    std::tm tm{};
    char text[32] = "?";
    if (cert &&
        ASN1_TIME_to_tm(start ? X509_get0_notBefore(cert.get()) : X509_get0_notAfter(cert.get()),
                        &tm) == 1) {
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    }
    return text;
}

// The serial of the certificate a new client is given. The handshake must end within 2 s: a
// server whose loop waits for something, such as a passphrase on its standard input (a pipe
// that stays silent here), would never answer.
std::string servedSerial(int port) {
    RawTls client(port);
    timeval limit{2, 0};
    setsockopt(client.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(client.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (!client.handshake()) {
        return "no handshake";
    }
    Cert cert(SSL_get1_peer_certificate(client.ssl()));
    return serialText(cert.get());
}

TEST(CertificateReload, NewClientsGetTheNewPairAndMembersChatOn) {
    const TestPki& pki = TestPki::get();
    PairFolder pair;
    pair.put(pki.localhost);
    ServerProcess server(pair.flags());
    ASSERT_GT(server.port(), 0) << server.log();
    const std::string before = fileSerial(pki.localhost);
    const std::string after = fileSerial(pki.renewed);
    ASSERT_NE(before, after);
    EXPECT_TRUE(server.logs("certificate " + pair.cert() + ": serial " + before +
                            ", names DNS:localhost IP:127.0.0.1 IP:::1, expires "));
    EXPECT_EQ(servedSerial(server.port()), before);

    Chatter alice(server, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));

    pair.put(pki.renewed);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.logs("reloaded certificate " + pair.cert() + ": serial " + after +
                            ", names DNS:localhost IP:127.0.0.1 IP:::1, expires "))
        << server.log();
    EXPECT_EQ(servedSerial(server.port()), after);

    // A client that checks the chain as usual enters alice's room; both ways work.
    Chatter bob(server, kRoomA, "bob");
    ASSERT_TRUE(bob.sees("Joined existing room (members online: 1)\n"));
    ASSERT_TRUE(bob.sees(kReady));
    ASSERT_TRUE(alice.sees("Roommate: * bob joined\n"));
    alice.say("still here");
    EXPECT_TRUE(bob.sees("Roommate: alice: still here\n"));
    bob.say("welcome back");
    EXPECT_TRUE(alice.sees("Roommate: bob: welcome back\n"));

    // A pair near its end is taken, with the same warning as at start.
    pair.put(pki.expiring);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.logs("reloaded certificate " + pair.cert() + ": serial " +
                            fileSerial(pki.expiring)));
    EXPECT_TRUE(server.logs("warning: the certificate expires on "));
    EXPECT_EQ(servedSerial(server.port()), fileSerial(pki.expiring));
    alice.say("and now");
    EXPECT_TRUE(bob.sees("Roommate: alice: and now\n"));

    EXPECT_EQ(server.stop().exitCode, 0);
    EXPECT_EQ(alice.quit().exitCode, 0);
    EXPECT_EQ(bob.quit().exitCode, 0);
}

const std::string kPassphraseRefused =
    "it is protected by a passphrase, which the server never asks for; store it without one, "
    "readable by the server alone";

struct BadPair {
    const char* name;
    // Spoils the pair in place; gives the reason the log must name, after
    // "certificate not reloaded, the old one stays: ".
    std::function<std::string(PairFolder&)> spoil;
};

class BadPairTest : public ::testing::TestWithParam<BadPair> {};

TEST_P(BadPairTest, KeepsTheOldPairAndSaysWhy) {
    const TestPki& pki = TestPki::get();
    PairFolder pair;
    pair.put(pki.localhost);
    ServerProcess server(pair.flags());
    ASSERT_GT(server.port(), 0) << server.log();
    Chatter alice(server, kRoomA, "alice");
    ASSERT_TRUE(alice.sees(kReady));

    const std::string why = GetParam().spoil(pair);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.logs("certificate not reloaded, the old one stays: " + why + "\n"))
        << server.log();
    EXPECT_EQ(server.log().find("reloaded certificate"), std::string::npos) << server.log();
    EXPECT_EQ(servedSerial(server.port()), fileSerial(pki.localhost));
    Chatter bob(server, kRoomA, "bob");
    ASSERT_TRUE(bob.sees(kReady));
    alice.say("unchanged");
    EXPECT_TRUE(bob.sees("Roommate: alice: unchanged\n"));

    // A good pair afterwards is taken as usual.
    pair.put(pki.renewed);
    ::kill(server.pid(), SIGHUP);
    EXPECT_TRUE(
        server.logs("reloaded certificate " + pair.cert() + ": serial " + fileSerial(pki.renewed)));
    EXPECT_EQ(servedSerial(server.port()), fileSerial(pki.renewed));
    EXPECT_EQ(server.stop().exitCode, 0);
}

// systemctl reload returns before the server has read anything: the metrics are how a monitor
// learns that a reload failed, and when the pair now served was loaded.
TEST(CertificateReload, MetricsCountFailuresAndTimeTheLastSuccess) {
    const TestPki& pki = TestPki::get();
    PairFolder pair;
    pair.put(pki.localhost);
    std::vector<std::string> flags = pair.flags();
    flags.insert(flags.end(), {"--metrics-listen", "127.0.0.1:0"});
    const auto before = std::time(nullptr);
    ServerProcess server(flags);
    int port = metricsPort(server);
    ASSERT_GT(port, 0) << server.log();
    const std::string failures = "roomchat_certificate_reload_failures_total";
    const std::string loaded = "roomchat_certificate_last_reload_success_timestamp_seconds";
    std::string text = scrape(port);
    EXPECT_EQ(valueOf(text, failures), "0") << text;
    const std::string atStart = valueOf(text, loaded);
    ASSERT_NE(atStart, "missing") << text;
    EXPECT_GE(std::stoll(atStart), before);
    EXPECT_LE(std::stoll(atStart), std::time(nullptr));

    std::filesystem::remove(pair.cert());
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.logs("certificate not reloaded")) << server.log();
    text = scrape(port);
    EXPECT_EQ(valueOf(text, failures), "1") << text;
    EXPECT_EQ(valueOf(text, loaded), atStart);

    // A second apart at least, so the success shows as a later time.
    const auto second = std::time(nullptr);
    while (std::time(nullptr) == second) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    pair.put(pki.renewed);
    ::kill(server.pid(), SIGHUP);
    ASSERT_TRUE(server.logs("reloaded certificate")) << server.log();
    text = scrape(port);
    EXPECT_EQ(valueOf(text, failures), "1") << text;
    EXPECT_GT(std::stoll(valueOf(text, loaded)), std::stoll(atStart)) << text;
    EXPECT_EQ(server.stop().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Reload, BadPairTest,
    ::testing::Values(
        BadPair{"MissingCertificate",
                [](PairFolder& pair) {
                    std::filesystem::remove(pair.cert());
                    return "cannot load certificate " + pair.cert() + ": No such file or directory";
                }},
        BadPair{"MissingKey",
                [](PairFolder& pair) {
                    pair.place(TestPki::get().renewed.cert, pair.cert());
                    std::filesystem::remove(pair.key());
                    return "cannot load key " + pair.key() + ": No such file or directory";
                }},
        BadPair{"KeyOfAnotherCertificate",
                [](PairFolder& pair) {
                    pair.place(TestPki::get().renewed.cert, pair.cert());
                    pair.place(TestPki::get().otherHost.key, pair.key());
                    return "cannot load key " + pair.key() + ": key values mismatch";
                }},
        BadPair{"NotPem",
                [](PairFolder& pair) {
                    pair.write(pair.cert(), "not a certificate\n");
                    return "cannot load certificate " + pair.cert() + ": no start line";
                }},
        BadPair{"Expired",
                [](PairFolder& pair) {
                    pair.put(TestPki::get().expired);
                    return "the certificate " + pair.cert() + " expired on " +
                           fileTime(TestPki::get().expired, false);
                }},
        BadPair{"NotYetValid",
                [](PairFolder& pair) {
                    pair.put(TestPki::get().future);
                    return "the certificate " + pair.cert() + " is not valid before " +
                           fileTime(TestPki::get().future, true);
                }},
        // OpenSSL would ask for the passphrase on standard input, and the whole loop would wait.
        BadPair{"KeyUnderAPassphrase",
                [](PairFolder& pair) {
                    pair.put(TestPki::get().passphrase);
                    return "cannot load key " + pair.key() + ": " + kPassphraseRefused;
                }}),
    [](const auto& p) { return std::string(p.param.name); });

// At start, the same checks: a key under a passphrase ends the start at once, while standard
// input stays open and silent; a certificate not valid yet is served, with a warning.
TEST(CertificateStart, KeyUnderAPassphraseIsRefusedAtOnce) {
    const CertFiles& files = TestPki::get().passphrase;
    ChildProcess server(serverBinary(),
                        {"--cert", files.cert, "--key", files.key, "--listen", "127.0.0.1:0"}, {});
    const std::string why =
        "roomchat-server: cannot load key " + files.key + ": " + kPassphraseRefused + "\n";
    EXPECT_TRUE(server.waitForError(why)) << server.errorSoFar();
    Outcome o = server.finish();
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.err, why);
}

TEST(CertificateStart, CertificateNotValidYetIsWarnedOf) {
    const CertFiles& files = TestPki::get().future;
    ServerProcess server({"--cert", files.cert, "--key", files.key});
    ASSERT_GT(server.port(), 0) << server.log();
    EXPECT_TRUE(server.logs("warning: the certificate is not valid before " +
                            fileTime(files, true) + "; clients will refuse it until then\n"))
        << server.log();
    EXPECT_EQ(servedSerial(server.port()), fileSerial(files));
    EXPECT_EQ(server.stop().exitCode, 0);
}

}  // namespace
