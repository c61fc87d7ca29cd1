/*
 * Runs a GnuTLS client session over a connected socket and, beside it, encrypts records by hand
 * with the keys GnuTLS hands out. handshake() has to succeed first, since seal() needs the write
 * keys it negotiates. seal() only returns bytes; sendRaw() puts them on the socket, past GnuTLS.
 * Both paths share the session's write sequence number, which seal() reads and advances, so sealed
 * records must reach the peer in the order they were sealed and before any later write().
 */
#include "tests/support/tls_forge.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <csignal>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gnutls/crypto.h>

namespace testing_support {
namespace {

// AES-GCM appends a tag of this many bytes to the ciphertext, and the record's length has to count
// it.
constexpr std::size_t kTagSize = 16;

std::string alertText(const char* level, int alert) {
    // "GNUTLS_A_NO_RENEGOTIATION" -> "no_renegotiation"
    const char* name = gnutls_alert_get_strname(static_cast<gnutls_alert_description_t>(alert));
    // GnuTLS returns null for an alert it has no name for; the number then takes its place, as in
    // "<fatal alert 200>".
    std::string words = name != nullptr ? name : "alert " + std::to_string(alert);
    if (words.starts_with("GNUTLS_A_")) {
        words.erase(0, 9);
    }
    std::transform(words.begin(), words.end(), words.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return std::string("<") + level + " " + words + ">";
}

// Most significant byte first, as TLS writes its numbers: 258 ends in the bytes 1, 2.
void putUint64(unsigned char* at, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        at[i] = static_cast<unsigned char>(value & 0xFF);
        value >>= 8;
    }
}

std::uint64_t getUint64(const unsigned char* at) {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
        value = value << 8 | at[i];
    }
    return value;
}

}  // namespace

std::string tlsRecord(std::uint8_t type, std::string_view body) {
    // The length takes two bytes, high one first: a body of 300 bytes gives 1, 44. A body must
    // therefore stay below 65536 bytes.
    std::string record{static_cast<char>(type), 3, 3, static_cast<char>(body.size() >> 8),
                       static_cast<char>(body.size() & 0xFF)};
    return record.append(body);
}

ForgingClient::ForgingClient(int fd, Version version) : fd_(fd) {
    // A write by GnuTLS to a closed connection would otherwise kill the test program. The setting
    // holds for the whole process and outlives this client.
    std::signal(SIGPIPE, SIG_IGN);
    timeval bound{15, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    gnutls_certificate_allocate_credentials(&credentials_);
    gnutls_init(&session_, GNUTLS_CLIENT);
    // One version and one cipher are offered, so a handshake that succeeds has settled on the
    // AES-128-GCM that seal() has built in.
    gnutls_priority_set_direct(session_,
                               version == Version::tls13
                                   ? "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM"
                                   : "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+AES-128-GCM",
                               nullptr);
    gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    gnutls_server_name_set(session_, GNUTLS_NAME_DNS, "localhost", 9);
    gnutls_transport_set_int(session_, fd_);
}

ForgingClient::~ForgingClient() {
    // The session refers to the credentials, so it goes first. The socket belongs to this object
    // and is closed last.
    gnutls_deinit(session_);
    gnutls_certificate_free_credentials(credentials_);
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

bool ForgingClient::handshake() {
    if (fd_ < 0) {
        return false;
    }
    int rc = 0;
    do {
        rc = gnutls_handshake(session_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    return rc == GNUTLS_E_SUCCESS;
}

bool ForgingClient::write(std::string_view text) {
    return gnutls_record_send(session_, text.data(), text.size()) ==
           static_cast<ssize_t>(text.size());
}

std::string ForgingClient::next() {
    std::array<char, 16384> buffer{};
    for (;;) {
        ssize_t rc = gnutls_record_recv(session_, buffer.data(), buffer.size());
        if (rc > 0) {
            return std::string(buffer.data(), static_cast<std::size_t>(rc));
        }
        if (rc == 0) {
            return "<close_notify>";
        }
        int error = static_cast<int>(rc);
        // Warning alerts and GNUTLS_E_AGAIN count as non-fatal too, so both are tested before the
        // general non-fatal case, which would swallow them and read on.
        if (error == GNUTLS_E_WARNING_ALERT_RECEIVED) {
            return alertText("warning", gnutls_alert_get(session_));
        }
        if (error == GNUTLS_E_FATAL_ALERT_RECEIVED) {
            return alertText("fatal", gnutls_alert_get(session_));
        }
        if (error == GNUTLS_E_AGAIN) {
            return "<timeout>";
        }
        if (error == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(error) == 0) {
            continue;  // a record without data (a key update of the server's)
        }
        return "<eof>";
    }
}

// Returns an empty string when any step fails; the session's sequence number is then unchanged.
std::string ForgingClient::seal(std::uint8_t type, std::string_view text, std::size_t pad) {
    gnutls_datum_t macKey{};
    gnutls_datum_t iv{};
    gnutls_datum_t key{};
    std::array<unsigned char, 8> seq{};
    if (gnutls_record_get_state(session_, 0, &macKey, &iv, &key, seq.data()) < 0) {
        return "";
    }
    gnutls_aead_cipher_hd_t aead = nullptr;
    if (gnutls_aead_cipher_init(&aead, GNUTLS_CIPHER_AES_128_GCM, &key) < 0) {
        return "";
    }
    bool tls13 = gnutls_protocol_get_version(session_) == GNUTLS_TLS1_3;
    std::string plain(text);
    std::array<unsigned char, 12> nonce{};
    std::string aad;
    std::string prefix;  // before the ciphertext in the record: TLS 1.2's explicit nonce
    if (tls13) {
        // The inner plain text carries the real type; outside every record says "data".
        plain.push_back(static_cast<char>(type));
        // The receiver strips zeros from the end until it meets the type byte, so the padding has
        // to follow the type.
        plain.append(pad, '\0');
        std::copy_n(iv.data, std::min<std::size_t>(iv.size, nonce.size()), nonce.begin());
        // The 8-byte sequence number is XORed into the last 8 of the IV's 12 bytes: number 1
        // changes only the lowest bit of nonce[11].
        for (std::size_t i = 0; i < 8; ++i) {
            nonce[4 + i] ^= seq[i];
        }
        // The additional data is the record's header, which states the encrypted length. The zeros
        // only supply that length: "hello" without padding is 6 bytes with its type, 22 with the
        // tag.
        aad = tlsRecord(23, std::string(plain.size() + kTagSize, '\0')).substr(0, 5);
    } else {
        // The implicit salt, then the sequence number as the explicit part, which GnuTLS uses.
        std::copy_n(iv.data, std::min<std::size_t>(iv.size, 4), nonce.begin());
        std::copy(seq.begin(), seq.end(), nonce.begin() + 4);
        prefix.assign(seq.begin(), seq.end());
        aad.assign(seq.begin(), seq.end());
        // TLS 1.2 authenticates the plain length instead: 5 for "hello", while the header sent
        // says 29, for 8 bytes of explicit nonce, 5 of text and 16 of tag.
        aad += tlsRecord(type, plain).substr(0, 5);
    }
    std::string sealed(plain.size() + kTagSize, '\0');
    std::size_t sealedSize = sealed.size();
    int rc = gnutls_aead_cipher_encrypt(aead, nonce.data(), nonce.size(), aad.data(), aad.size(),
                                        kTagSize, plain.data(), plain.size(), sealed.data(),
                                        &sealedSize);
    gnutls_aead_cipher_deinit(aead);
    if (rc < 0) {
        return "";
    }
    sealed.resize(sealedSize);
    // Without this step GnuTLS would use the same number, and so the same nonce, for its next
    // record, and the peer would fail to decrypt it.
    putUint64(seq.data(), getUint64(seq.data()) + 1);
    gnutls_record_set_state(session_, 0, seq.data());
    return tlsRecord(tls13 ? 23 : type, prefix + sealed);
}

bool ForgingClient::sendRaw(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace testing_support
