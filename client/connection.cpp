#include "client/connection.hpp"

#include "client/console.hpp"
#include "shared/escape.hpp"

#include <chrono>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "client/platform/trust_store.hpp"
#include "shared/platform/system_error.hpp"

namespace roomchat {

// ---- Connection --------------------------------------------------------------------------

Connection::Connection(Socket socket, SslPtr ssl)
    : socket_(std::move(socket)),
      ssl_(std::move(ssl)),
      state_(std::make_unique<SocketBioState>()),
      // Taken now: once the peer has reset the connection the socket no longer knows them.
      remoteAddress_(peerAddressText(socket_.get())),
      localAddress_(localAddressText(socket_.get())) {
    state_->socket = socket_.get();
    makeNonBlocking(socket_.get());
    BIO* bio = newSocketBio(*state_);
    SSL_set_bio(ssl_.get(), bio, bio);
}

// The SSL object (and its BIO) goes first: it still points at the socket state.
Connection::~Connection() {
    ssl_.reset();
}

std::string Connection::failureText(int sslError) const {
    switch (sslError) {
        case SSL_ERROR_ZERO_RETURN:
            // After the peer's close_notify OpenSSL calls every failure the end of the stream,
            // even a write that the socket refused; then the socket's own error is the
            // real cause.
            return systemErrorText(state_->lastError);
        case SSL_ERROR_SYSCALL: {
            std::string queued = takeTlsError();
            if (!queued.empty()) {
                return queued;
            }
            if (state_->lastError != 0) {
                return systemErrorText(state_->lastError);
            }
            return "unexpected EOF";
        }
        default: {
            return takeTlsError("TLS failure");
        }
    }
}

template <class Call>
Status Connection::drive(Call&& call, int wantReadWaitMs) {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (closed_) {
            return fail("use of closed connection");
        }
        ERR_clear_error();
        state_->lastError = 0;
        int ret = call();
        if (ret == 1) {
            return success();
        }
        int err = SSL_get_error(ssl_.get(), ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            lock.unlock();
            if (err == SSL_ERROR_WANT_READ) {
                waitForSocket(socket_.get(), SocketWait::readable, wantReadWaitMs);
            } else {
                waitForSocket(socket_.get(), SocketWait::writable);
            }
            continue;
        }
        if (err != SSL_ERROR_ZERO_RETURN || state_->lastError != 0) {
            broken_ = true;  // no close_notify on a connection that failed
        }
        if (err == SSL_ERROR_ZERO_RETURN && state_->lastError == 0) {
            ERR_clear_error();
            return endOfStream();  // the peer's close_notify
        }
        std::string text = failureText(err);
        ERR_clear_error();
        return fail(text);
    }
}

Status Connection::handshake() {
    return drive([this] { return SSL_do_handshake(ssl_.get()); });
}

Result<std::size_t> Connection::read(char* buffer, std::size_t capacity) {
    auto piece = readPiece(buffer, capacity);
    if (!piece) {
        return piece.failure();
    }
    return piece->size;
}

Result<Connection::Piece> Connection::readPiece(char* buffer, std::size_t capacity) {
    Piece piece;
    auto done = drive([&] {
        int ret = SSL_read_ex(ssl_.get(), buffer, capacity, &piece.size);
        // Asked under the same lock as the read, before a writer can touch the SSL object.
        piece.recordGoesOn = ret == 1 && SSL_pending(ssl_.get()) > 0;
        return ret;
    });
    if (!done) {
        return done.failure();
    }
    return piece;
}

Status Connection::write(std::string_view data, bool moreFollows) {
    {
        std::lock_guard lock(mutex_);
        if (!writeFailure_.empty()) {
            return data.empty() ? success() : Status(fail(writeFailure_));
        }
    }
    if (data.empty()) {
        // Nothing of its own to send, but the bytes held for it go now.
        return moreFollows ? success() : sendHeld();
    }
    std::size_t written = 0;
    // Only a handshake message makes a write wait for input, and the reading thread may take
    // that input first: look again soon rather than wait on the socket alone.
    constexpr int kWantReadWaitMs = 10;
    auto done = drive(
        [&] {
            state_->moreFollows = moreFollows;
            int ret = SSL_write_ex(ssl_.get(), data.data(), data.size(), &written);
            state_->moreFollows = false;
            return ret;
        },
        kWantReadWaitMs);
    if (!done) {
        std::lock_guard lock(mutex_);
        writeFailure_ = done.error();
    }
    return done;
}

Status Connection::sendHeld() {
    for (;;) {
        std::unique_lock lock(mutex_);
        if (state_->held.empty()) {
            return success();  // always so where the kernel holds them (MSG_MORE)
        }
        if (closed_) {
            return fail("use of closed connection");
        }
        auto sent = sendHeldBytes(*state_);
        if (!sent) {
            broken_ = true;
            writeFailure_ = sent.error();
            return fail(sent.error());
        }
        if (*sent) {
            return success();
        }
        lock.unlock();
        waitForSocket(socket_.get(), SocketWait::writable);
    }
}

std::string Connection::remoteAddress() const {
    return remoteAddress_;
}
std::string Connection::localAddress() const {
    return localAddress_;
}

void Connection::close() {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    closed_ = true;
    if (!broken_) {
        // A peer that stopped reading must not keep us here: the close_notify gets a second.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
            ERR_clear_error();
            int ret = SSL_shutdown(ssl_.get());
            if (ret >= 0) {
                break;
            }
            int err = SSL_get_error(ssl_.get(), ret);
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (err != SSL_ERROR_WANT_WRITE || left.count() <= 0) {
                break;
            }
            waitForSocket(socket_.get(), SocketWait::writable, static_cast<int>(left.count()));
        }
        ERR_clear_error();
    }
    shutdownSocket(socket_.get());
}

void Connection::abort() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    shutdownSocket(socket_.get());
}

bool Connection::closedLocally() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- Opening the client connection ---------------------------------------------------------

namespace {

Result<SslPtr> clientSsl(const HostPort& hp) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return fail("cannot create TLS context");
    }
    if (auto defaults = useClientDefaults(ctx.get()); !defaults) {
        return fail(defaults.error());
    }
    if (auto roots = loadTrustedRoots(ctx.get()); !roots) {
        return fail(roots.error());
    }
    SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // One socket read brings in as many records as a 64 KiB buffer holds, instead of a read
    // for each record's header and another for its body: a flood costs a fraction of the reads.
    // The reader's poll is only reached on SSL_ERROR_WANT_READ, when nothing whole is buffered.
    constexpr std::size_t kReadAheadBytes = 64 * 1024;
    SSL_CTX_set_read_ahead(ctx.get(), 1);
    SSL_CTX_set_default_read_buffer_len(ctx.get(), kReadAheadBytes);

    SslPtr ssl(SSL_new(ctx.get()));  // holds its own reference to the context
    if (!ssl) {
        return fail("cannot create TLS connection");
    }
    SSL_set_connect_state(ssl.get());
    if (auto named = verifyPeerName(ssl.get(), hp.host); !named) {
        return fail(named.error());
    }
    return ssl;
}

}  // namespace

namespace {

// How many of the certificate's names a mismatch reason shows before "and N more".
constexpr std::size_t kNamesShown = 4;
// Longer names are cut: no host name is longer than 253 bytes.
constexpr std::size_t kNameBytesShown = 253;

// A name from the certificate as the reason shows it. The server chose these bytes: a plain
// host name or address stays as it is, anything else is quoted in the escape notation.
std::string shownName(std::string_view name) {
    bool cut = name.size() > kNameBytesShown;
    name = name.substr(0, kNameBytesShown);
    bool plain = !name.empty() && name.find_first_not_of(
                                      "abcdefghijklmnopqrstuvwxyz"
                                      "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                      "0123456789.-_*:") == std::string::npos;
    std::string shown = plain ? std::string(name) : quote(name);
    return cut ? shown + "..." : shown;
}

// What the certificate is for, from its subjectAltName: its DNS names and IP addresses, the
// first few of them.
std::string coveredNames(X509* cert) {
    using Names = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
    Names names(
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        GENERAL_NAMES_free);
    if (!names) {
        return "the certificate has no subjectAltName";
    }
    std::vector<std::string> shown;
    std::size_t count = 0;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
        std::string text;
        if (name->type == GEN_DNS) {
            const ASN1_IA5STRING* dns = name->d.dNSName;
            text = shownName(std::string_view(reinterpret_cast<const char*>(dns->data),
                                              static_cast<std::size_t>(dns->length)));
        } else if (name->type == GEN_IPADD) {
            const ASN1_OCTET_STRING* ip = name->d.iPAddress;
            text = ipAddressText(ip->data, static_cast<std::size_t>(ip->length));
            if (text.empty()) {
                continue;
            }
        } else {
            continue;
        }
        if (++count <= kNamesShown) {
            shown.push_back(std::move(text));
        }
    }
    if (count == 0) {
        return "the certificate names no host";
    }
    std::string out = "the certificate is for ";
    for (std::size_t i = 0; i < shown.size(); ++i) {
        out += (i == 0 ? "" : ", ") + shown[i];
    }
    if (count > shown.size()) {
        out += " and " + std::to_string(count - shown.size()) + " more";
    }
    return out;
}

bool isUntrustedIssuer(long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<std::shared_ptr<Connection>> connectToServer(std::string_view address,
                                                    bool* untrustedIssuer) {
    initTls();
    auto hp = splitAddress(address);
    if (!hp) {
        return fail(hp.error());
    }
    auto ssl = clientSsl(*hp);
    if (!ssl) {
        return fail(ssl.error());
    }
    auto fd = connectTcp(*hp);
    if (!fd) {
        return fail(fd.error());
    }
    auto connection = std::make_shared<Connection>(std::move(*fd), std::move(*ssl));
    if (auto shaken = connection->handshake(); !shaken) {
        // OpenSSL says only "certificate verify failed"; the verifier knows why.
        long verified = SSL_get_verify_result(connection->ssl());
        if (verified == X509_V_OK) {
            return fail(shaken.error());
        }
        if (untrustedIssuer != nullptr) {
            *untrustedIssuer = isUntrustedIssuer(verified);
        }
        std::string reason = shaken.error() + ": " + X509_verify_cert_error_string(verified);
        // The certificate is the peer's first in the chain it sent; the handshake stopped
        // before OpenSSL took it as the peer's certificate.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(connection->ssl());
        if ((verified == X509_V_ERR_HOSTNAME_MISMATCH ||
             verified == X509_V_ERR_IP_ADDRESS_MISMATCH) &&
            chain != nullptr && sk_X509_num(chain) > 0) {
            reason += ": " + coveredNames(sk_X509_value(chain, 0));
        }
        return fail(reason);
    }
    if (SSL_get_verify_result(connection->ssl()) != X509_V_OK ||
        SSL_get0_peer_certificate(connection->ssl()) == nullptr) {
        return fail("server certificate not verified");
    }
    return connection;
}

}  // namespace roomchat
