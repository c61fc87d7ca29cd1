#include "connection.hpp"

#include "console.hpp"
#include "escape.hpp"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace roomchat {

// ---- The socket BIO ----------------------------------------------------------------------
// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a connection the peer
// has reset and kills the process. This one sends with MSG_NOSIGNAL instead, passes the
// caller's "more follows" hint to the kernel as MSG_MORE, and keeps errno of the failed call
// for the error text.

struct Connection::SocketState {
    int fd = -1;
    bool moreFollows = false;
    bool eof = false;
    int lastErrno = 0;
};

namespace {

using SocketState = Connection::SocketState;

SocketState* stateOf(BIO* bio) {
    return static_cast<SocketState*>(BIO_get_data(bio));
}

bool isTransient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

int socketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    SocketState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    int flags = MSG_NOSIGNAL | (state->moreFollows ? MSG_MORE : 0);
    ssize_t n = ::send(state->fd, data, size, flags);
    if (n >= 0) {
        *written = static_cast<std::size_t>(n);
        return 1;
    }
    state->lastErrno = errno;
    if (isTransient(errno)) {
        BIO_set_retry_write(bio);
    }
    return 0;
}

int socketRead(BIO* bio, char* data, std::size_t size, std::size_t* readBytes) {
    SocketState* state = stateOf(bio);
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(state->fd, data, size, 0);
    if (n > 0) {
        *readBytes = static_cast<std::size_t>(n);
        return 1;
    }
    if (n == 0) {
        state->eof = true;
        return 0;
    }
    state->lastErrno = errno;
    if (isTransient(errno)) {
        BIO_set_retry_read(bio);
    }
    return 0;
}

long socketCtrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return stateOf(bio)->eof ? 1 : 0;
        default:
            return 0;
    }
}

int socketCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// One method table for the whole process; it is never freed.
BIO_METHOD* socketMethod() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "roomchat socket");
        BIO_meth_set_write_ex(m, socketWrite);
        BIO_meth_set_read_ex(m, socketRead);
        BIO_meth_set_ctrl(m, socketCtrl);
        BIO_meth_set_create(m, socketCreate);
        return m;
    }();
    return method;
}

std::string addressText(int fd, int (*query)(int, sockaddr*, socklen_t*)) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (query(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return std::strerror(errno);
    }
    return socketAddressText(&address);
}

}  // namespace

// ---- Connection --------------------------------------------------------------------------

Connection::Connection(UniqueFd socket, SslPtr ssl)
    : socket_(std::move(socket)),
      ssl_(std::move(ssl)),
      state_(std::make_unique<SocketState>()),
      // Taken now: once the peer has reset the connection the socket no longer knows them.
      remoteAddress_(addressText(socket_.get(), ::getpeername)),
      localAddress_(addressText(socket_.get(), ::getsockname)) {
    state_->fd = socket_.get();
    int flags = fcntl(socket_.get(), F_GETFL);
    fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK);
    BIO* bio = BIO_new(socketMethod());
    BIO_set_data(bio, state_.get());
    SSL_set_bio(ssl_.get(), bio, bio);
}

// The SSL object (and its BIO) goes first: it still points at the socket state.
Connection::~Connection() {
    ssl_.reset();
}

void Connection::waitFor(Wait what, int timeoutMs) const {
    pollfd p{socket_.get(), static_cast<short>(what == Wait::readable ? POLLIN : POLLOUT), 0};
    while (::poll(&p, 1, timeoutMs) < 0 && errno == EINTR) {
    }
}

std::string Connection::failureText(int sslError) const {
    switch (sslError) {
        case SSL_ERROR_ZERO_RETURN:
            // After the peer's close_notify OpenSSL calls every failure the end of the stream,
            // even a write that the socket refused; then the socket's errno is the real cause.
            return std::strerror(state_->lastErrno);
        case SSL_ERROR_SYSCALL: {
            std::string queued = takeTlsError();
            if (!queued.empty()) {
                return queued;
            }
            if (state_->lastErrno != 0) {
                return std::strerror(state_->lastErrno);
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
        state_->lastErrno = 0;
        int ret = call();
        if (ret == 1) {
            return success();
        }
        int err = SSL_get_error(ssl_.get(), ret);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            lock.unlock();
            if (err == SSL_ERROR_WANT_READ) {
                waitFor(Wait::readable, wantReadWaitMs);
            } else {
                waitFor(Wait::writable);
            }
            continue;
        }
        if (err != SSL_ERROR_ZERO_RETURN || state_->lastErrno != 0) {
            broken_ = true;  // no close_notify on a connection that failed
        }
        if (err == SSL_ERROR_ZERO_RETURN && state_->lastErrno == 0) {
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
    if (data.empty()) {
        return success();
    }
    {
        std::lock_guard lock(mutex_);
        if (!writeFailure_.empty()) {
            return fail(writeFailure_);
        }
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
            waitFor(Wait::writable, static_cast<int>(left.count()));
        }
        ERR_clear_error();
    }
    ::shutdown(socket_.get(), SHUT_RDWR);
}

void Connection::abort() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
}

bool Connection::closedLocally() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---- Opening the client connection ---------------------------------------------------------

namespace {

Result<UniqueFd> connectTcp(const HostPort& hp) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &found);
    if (rc != 0) {
        return fail(gai_strerror(rc));
    }
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(found, freeaddrinfo);
    std::string lastError = "no address";
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!fd) {
            lastError = std::strerror(errno);
            continue;
        }
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) {
            int on = 1;
            setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            return fd;
        }
        if (errno == EINTR) {
            // The connect goes on in the background; wait for its outcome.
            pollfd p{fd.get(), POLLOUT, 0};
            while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
            if (error == 0) {
                return fd;
            }
            errno = error;
        }
        lastError = std::strerror(errno);
    }
    return fail(lastError);
}

Result<SslPtr> clientSsl(const HostPort& hp) {
    SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return fail("cannot create TLS context");
    }
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    if (!useTls12Ciphers(ctx.get())) {
        return fail("cannot set the TLS 1.2 cipher suites");
    }
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
        return fail("cannot load the trusted roots");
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
    // Names come from the subjectAltName only: a certificate whose sole name is its subject CN
    // is not for this host, whatever the CN says.
    SSL_set_hostflags(ssl.get(),
                      X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (hp.ipLiteral) {
        // SNI cannot carry an address: match the certificate's IP addresses instead.
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp.host.c_str()) != 1) {
            return fail("cannot set the address to verify");
        }
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), hp.host.c_str()) != 1 ||
            SSL_set1_host(ssl.get(), hp.host.c_str()) != 1) {
            return fail("cannot set the server name");
        }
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
            char buffer[INET6_ADDRSTRLEN] = {};
            int family = ip->length == 4 ? AF_INET : ip->length == 16 ? AF_INET6 : AF_UNSPEC;
            if (family == AF_UNSPEC ||
                inet_ntop(family, ip->data, buffer, sizeof buffer) == nullptr) {
                continue;
            }
            text = buffer;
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
