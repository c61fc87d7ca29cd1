// A TLS client on GnuTLS for the tests that need records no TLS library sends. It shakes hands
// like any client; then it seals records of its own making (any content type, any text, none at
// all) under the session's current write keys, which gnutls_record_get_state hands out, and
// sends raw bytes beside them, while GnuTLS still reads what the server sends: a record's text,
// or the alert that ended it. AES-128-GCM only, which keeps the sealing to one AEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <gnutls/gnutls.h>

namespace testing_support {

class ForgingClient {
  public:
    enum class Version { tls12, tls13 };

    // Takes a connected socket (connectFrom); nothing is sent before handshake(). Reads give up
    // after 15 s, so a server that never answers fails the test rather than hangs it.
    ForgingClient(int fd, Version version);
    ~ForgingClient();
    ForgingClient(const ForgingClient&) = delete;
    ForgingClient& operator=(const ForgingClient&) = delete;

    bool handshake();
    // One record of application data, through GnuTLS.
    bool write(std::string_view text);
    // The next record's text; or "<warning NAME>" or "<fatal NAME>" for an alert (NAME as the
    // RFC spells it, "no_renegotiation"), "<close_notify>", "<eof>" when the connection ended
    // otherwise, "<timeout>".
    std::string next();
    // One record of content type `type` with `text`, and under TLS 1.3 `pad` zero bytes of
    // padding, sealed under the current write keys; the session's sequence number moves past
    // it, so GnuTLS's own records follow it in order.
    std::string seal(std::uint8_t type, std::string_view text, std::size_t pad = 0);
    // Bytes as they are, on the socket. False when the peer is gone.
    bool sendRaw(std::string_view bytes);

    int fd() const { return fd_; }
    gnutls_session_t session() { return session_; }

  private:
    int fd_;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
};

// A TLS record: the 5-byte header (version 3.3) and its body.
std::string tlsRecord(std::uint8_t type, std::string_view body);

}  // namespace testing_support
