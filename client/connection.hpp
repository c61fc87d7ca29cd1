// The TLS connection to the chat server: opening it with the client's fixed settings, and the
// operations the rest of the program uses on it (read, write, the two addresses, close).
//
// One thread may read while another writes, and close may run while a read waits. OpenSSL
// allows only one thread inside an SSL object at a time, so the socket is non-blocking, every
// SSL call runs under a short internal lock, and waiting for the socket (poll) happens outside
// the lock. Close shuts the socket down, which wakes a reader waiting in poll. The socket and
// its BIO are the platform layer's (platform/socket.hpp, platform/socket_bio.hpp).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "client/platform/socket_bio.hpp"
#include "shared/address.hpp"
#include "shared/platform/socket.hpp"
#include "shared/result.hpp"
#include "shared/tls.hpp"

namespace roomchat {

class Connection {
  public:
    // Takes a connected socket and an SSL object not yet attached to any socket. The
    // handshake is done by handshake().
    Connection(Socket socket, SslPtr ssl);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Completes the TLS handshake in the role the SSL object was set up for.
    Status handshake();

    // Waits for data and reads between 1 and capacity bytes. The server's close_notify reads as
    // the end of stream (endOfStream(), "EOF").
    Result<std::size_t> read(char* buffer, std::size_t capacity);

    // A read that also tells whether the TLS record it came from goes on. OpenSSL returns at most
    // one record per read and keeps the rest of that record, decrypted, for the next read
    // (SSL_pending): the next read continues the same record exactly when recordGoesOn is set.
    struct Piece {
        std::size_t size = 0;
        bool recordGoesOn = false;
    };
    Result<Piece> readPiece(char* buffer, std::size_t capacity);

    // Writes all of data as one TLS write, or fails. An empty text puts nothing on the wire.
    // Once a write has failed every later one fails with the same text: the stream cannot heal,
    // and OpenSSL would only complain that the failed write was not retried ("bad length").
    // moreFollows says another write comes right after this one, so these bytes may be held back
    // for a moment to be sent together with the next ones; an empty write without it sends
    // whatever is still held.
    Status write(std::string_view data, bool moreFollows = false);

    std::string remoteAddress() const;
    std::string localAddress() const;

    // Sends close_notify and shuts the socket down; a read waiting in another thread returns
    // at once. Later calls do nothing.
    void close();
    // Shuts the socket down at once, without close_notify: for a peer that has stopped reading,
    // where close_notify could not get through. Wakes a waiting read and a waiting write.
    void abort();
    // True once close() or abort() has run: a read that failed after it is not the peer's doing.
    bool closedLocally() const;

    SSL* ssl() const { return ssl_.get(); }

  private:
    std::string failureText(int sslError) const;
    // Runs one SSL call under the lock until it completes or fails, waiting for the socket
    // outside the lock whenever OpenSSL wants it.
    template <class Call>
    Status drive(Call&& call, int wantReadWaitMs = -1);
    // Sends the bytes that writes with moreFollows left held back.
    Status sendHeld();

    Socket socket_;
    SslPtr ssl_;
    std::unique_ptr<SocketBioState> state_;
    std::string remoteAddress_;
    std::string localAddress_;
    mutable std::mutex mutex_;
    bool closed_ = false;       // guarded by mutex_
    bool broken_ = false;       // a fatal TLS error happened; guarded by mutex_
    std::string writeFailure_;  // the first write failure's text; guarded by mutex_
};

// Opens a TCP connection to the address (each resolved address in turn) and completes the TLS
// handshake: TLS 1.2 at least (with ECDHE and AEAD suites only), the server's certificate chain
// verified against the system's trusted roots and matched against the host's subjectAltName
// (never the subject CN), the host name sent as SNI.
// On failure the text is the reason, for a certificate with the verifier's own words, and
// untrustedIssuer says that no trusted authority vouches for the certificate: the case where
// SSL_CERT_FILE is the likely cure.
Result<std::shared_ptr<Connection>> connectToServer(std::string_view address,
                                                    bool* untrustedIssuer = nullptr);

}  // namespace roomchat
