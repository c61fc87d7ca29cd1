#include "tls_pump.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <openssl/err.h>

#include "tls_context.hpp"

namespace roomchat::server {
namespace {

// Reads before the loop turns to other connections: each handles at most one record.
constexpr int kRecordsPerTurn = 16;

}  // namespace

TlsPump::TlsPump(Owner& owner, asio::ip::tcp::socket socket, PumpBuffers& buffers)
    : owner_(owner), socket_(std::move(socket)), buffers_(buffers) {}

TlsPump::~TlsPump() {
    if (buffers_.outOwner == this) {
        buffers_.out.clear();
        buffers_.outOwner = nullptr;
    }
}

BIO_METHOD* TlsPump::bioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "roomchat pump");
        BIO_meth_set_read_ex(m, bioRead);
        BIO_meth_set_write_ex(m, bioWrite);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return m;
    }();
    return method;
}

int TlsPump::bioRead(BIO* bio, char* data, std::size_t size, std::size_t* got) {
    auto* pump = static_cast<TlsPump*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!pump->in_.empty()) {
        std::size_t n = std::min(size, pump->in_.size());
        std::memcpy(data, pump->in_.data(), n);
        pump->in_.remove_prefix(n);
        *got = n;
        return 1;
    }
    if (pump->inEnd_ == 0) {
        BIO_set_retry_read(bio);  // the pump reads the socket, then OpenSSL asks again
    } else {
        errno = pump->inEnd_ > 0 ? pump->inEnd_ : 0;
    }
    *got = 0;
    return 0;
}

int TlsPump::bioWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
    // It never refuses, so an SSL_write through it is always whole and each message stays one
    // record; the owner bounds what is queued.
    auto* pump = static_cast<TlsPump*>(BIO_get_data(bio));
    PumpBuffers& shared = pump->buffers_;
    if (shared.outOwner != pump) {
        if (shared.outOwner != nullptr) {
            shared.outOwner->keepOutput();  // another connection's records, not sent in its turn
        }
        shared.outOwner = pump;
    }
    shared.out.append(data, size);
    *written = size;
    return 1;
}

long TlsPump::bioControl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;  // the pump sends what was written
        case BIO_CTRL_EOF: {
            auto* pump = static_cast<TlsPump*>(BIO_get_data(bio));
            return pump->in_.empty() && pump->inEnd_ == -1 ? 1 : 0;
        }
        default:
            return 0;
    }
}

Status TlsPump::init(SSL_CTX* ctx) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        return fail(ec.message());
    }
    SslPtr ssl(SSL_new(ctx));
    // One BIO for both directions; SSL_set_bio takes its one reference.
    BIO* bio = BIO_new(bioMethod());
    if (!ssl || bio == nullptr) {
        BIO_free(bio);
        ERR_clear_error();
        return fail("out of memory");
    }
    BIO_set_data(bio, this);
    SSL_set_bio(ssl.get(), bio, bio);
    // One record per read, whatever its type: see the header.
    SSL_clear_mode(ssl.get(), SSL_MODE_AUTO_RETRY);
    SSL_set_msg_callback(ssl.get(), onMessage);
    SSL_set_msg_callback_arg(ssl.get(), this);
    SSL_set_accept_state(ssl.get());
    ssl_ = std::move(ssl);
    return success();
}

void TlsPump::onMessage(int writing, int, int contentType, const void* bytes, std::size_t length,
                        SSL*, void* arg) {
    auto* pump = static_cast<TlsPump*>(arg);
    if (writing != 0 || pump->phase_ != Phase::open) {
        return;
    }
    if (contentType != SSL3_RT_HANDSHAKE && contentType != SSL3_RT_ALERT &&
        contentType != SSL3_RT_CHANGE_CIPHER_SPEC) {
        return;
    }
    ++pump->controlRecords_;
    if (contentType != SSL3_RT_HANDSHAKE || length == 0 ||
        *static_cast<const unsigned char*>(bytes) != SSL3_MT_KEY_UPDATE) {
        return;
    }
    // A bucket of key updates that refills over a minute.
    auto now = std::chrono::steady_clock::now();
    if (pump->keyUpdateCheck_ != std::chrono::steady_clock::time_point{}) {
        std::chrono::duration<double> elapsed = now - pump->keyUpdateCheck_;
        pump->keyUpdateTokens_ =
            std::min(kKeyUpdatesPerMinute,
                     pump->keyUpdateTokens_ + elapsed.count() * kKeyUpdatesPerMinute / 60);
    }
    pump->keyUpdateCheck_ = now;
    pump->keyUpdateTokens_ -= 1;
    if (pump->keyUpdateTokens_ < 0) {
        pump->keyUpdatesOver_ = true;
    }
}

TlsPump::Io TlsPump::check(int rc) {
    int code = SSL_get_error(ssl_.get(), rc);
    Io io = Io::failed;
    if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
        io = Io::wantRead;  // the output BIO never blocks, so only reads wait
    } else if (code == SSL_ERROR_ZERO_RETURN) {
        io = Io::peerClosed;
    } else if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
        error_ = errno != 0 ? std::strerror(errno) : "connection lost";
    } else {
        error_ = takeTlsError("TLS error");
    }
    ERR_clear_error();
    return io;
}

void TlsPump::pump() {
    auto keep = owner_.keepAlive();
    drained_ = false;  // this turn may read the socket once more
    int records = 0;
    while (records < kRecordsPerTurn) {
        if (phase_ == Phase::closed) {
            return;
        }
        if (phase_ == Phase::closing) {
            discard();
            return;
        }
        ++records;
        if (phase_ == Phase::handshake) {
            int rc = SSL_do_handshake(ssl_.get());
            if (rc == 1) {
                phase_ = Phase::open;
                owner_.onHandshakeDone();
                continue;
            }
            Io io = check(rc);
            if (io == Io::wantRead && !in_.empty()) {
                continue;
            }
            if (io == Io::wantRead && readAhead()) {
                --records;  // only the socket was read
                continue;
            }
            sendOut();
            keepUnread();
            if (io == Io::wantRead) {
                waitReadable();
            } else if (phase_ != Phase::closed) {
                owner_.onHandshakeFailed(error_);
            }
            return;
        }
        if (paused_) {
            keepUnread();
            return;  // resume() reads again
        }
        std::uint64_t controlBefore = controlRecords_;
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl_.get(), buffers_.plain.data(), buffers_.plain.size(), &got);
        if (controlRecords_ != controlBefore) {
            owner_.onControlRecord();
            if (phase_ != Phase::open) {
                keepUnread();
                return;
            }
        }
        if (rc == 1) {
            owner_.onRecord(std::string_view(buffers_.plain.data(), got));
            continue;
        }
        Io io = check(rc);
        if (io == Io::wantRead && (controlRecords_ != controlBefore || !in_.empty())) {
            continue;  // a record without data was handled; more may be waiting
        }
        if (io == Io::wantRead && readAhead()) {
            --records;  // only the socket was read
            continue;
        }
        keepUnread();
        if (io == Io::wantRead) {
            // Nothing more has arrived: a request complete by now is answered.
            owner_.onQuiet();
            if (phase_ == Phase::open) {
                sendOut();
                waitReadable();
            }
        } else if (io == Io::peerClosed) {
            owner_.onPeerClosed();
        } else {
            owner_.onFailed(error_);
        }
        return;
    }
    keepUnread();
    postPump();
}

bool TlsPump::readAhead() {
    if (!in_.empty() || drained_ || inEnd_ != 0) {
        return false;
    }
    if (!carry_.empty()) {
        std::string().swap(carry_);  // taken whole by OpenSSL
    }
    for (;;) {
        ssize_t n = ::recv(socket_.native_handle(), buffers_.in.data(), buffers_.in.size(), 0);
        if (n > 0) {
            in_ = std::string_view(buffers_.in.data(), static_cast<std::size_t>(n));
            drained_ = static_cast<std::size_t>(n) < buffers_.in.size();
            return true;
        }
        if (n == 0) {
            inEnd_ = -1;
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            drained_ = true;
            return false;
        }
        inEnd_ = errno;
        return true;
    }
}

void TlsPump::keepUnread() {
    if (in_.empty()) {
        in_ = {};
        if (!carry_.empty()) {
            std::string().swap(carry_);
        }
        return;
    }
    const char* shared = buffers_.in.data();
    if (in_.data() >= shared && in_.data() < shared + buffers_.in.size()) {
        carry_.assign(in_);
        in_ = carry_;
    }
}

void TlsPump::resume() {
    paused_ = false;
    pump();
}

void TlsPump::waitReadable() {
    if (reading_ || phase_ == Phase::closed) {
        return;
    }
    reading_ = true;
    socket_.async_wait(asio::socket_base::wait_read,
                       [this, keep = owner_.keepAlive()](std::error_code ec) {
                           reading_ = false;
                           if (!ec && phase_ != Phase::closed) {
                               pump();
                           }
                       });
}

void TlsPump::postPump() {
    if (pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    asio::post(socket_.get_executor(), [this, keep = owner_.keepAlive()] {
        pumpPosted_ = false;
        if (phase_ != Phase::closed) {
            pump();
        }
    });
}

bool TlsPump::writeRecord(std::string_view bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
        check(0);
        owner_.onFailed(error_);
        return false;
    }
    return true;
}

void TlsPump::keepOutput() {
    if (buffers_.outOwner != this) {
        return;
    }
    if (sent_ > 0 && sent_ == pending_.size()) {
        pending_.clear();
        sent_ = 0;
    }
    pending_.append(buffers_.out);
    buffers_.out.clear();
    buffers_.outOwner = nullptr;
}

void TlsPump::sendOut() {
    if (phase_ == Phase::closed) {
        return;
    }
    bool shared = buffers_.outOwner == this;
    if (shared && (writing_ || sent_ < pending_.size())) {
        keepOutput();  // older bytes go first
        shared = false;
    }
    if (writing_) {
        return;  // the wait for writability sends it
    }
    int fd = socket_.native_handle();
    std::string& out = shared ? buffers_.out : pending_;
    std::size_t done = shared ? 0 : sent_;
    while (done < out.size()) {
        ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (shared) {
                // Only the part the socket did not take becomes the connection's own.
                pending_.assign(out, done);
                sent_ = 0;
                buffers_.out.clear();
                buffers_.outOwner = nullptr;
            } else {
                sent_ = done;
            }
            // The peer is slow: what the kernel still holds for it counts against its queue.
            int queued = 0;
            kernelUnsent_ = ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0
                                ? static_cast<std::size_t>(queued)
                                : 0;
            waitWritable();
            return;
        } else {
            owner_.onFailed(std::string("write failed: ") + std::strerror(errno));
            return;
        }
    }
    if (shared) {
        buffers_.out.clear();  // the server's buffer keeps its capacity for the next connection
        buffers_.outOwner = nullptr;
    } else {
        // Nothing is kept between bursts: an idle connection holds no output buffer.
        std::string().swap(pending_);
        sent_ = 0;
    }
    kernelUnsent_ = 0;
    if (phase_ == Phase::closing) {
        ::shutdown(fd, SHUT_WR);
        waitReadable();
    } else {
        owner_.onSent();
    }
}

void TlsPump::waitWritable() {
    if (writing_) {
        return;
    }
    writing_ = true;
    socket_.async_wait(asio::socket_base::wait_write,
                       [this, keep = owner_.keepAlive()](std::error_code ec) {
                           writing_ = false;
                           if (!ec && phase_ != Phase::closed) {
                               sendOut();
                           }
                       });
}

void TlsPump::discard() {
    // After close_notify, whatever the peer still sends is read and dropped, so the socket
    // does not close on unread bytes with a reset that could overtake the close_notify.
    in_ = {};
    std::string().swap(carry_);
    for (int i = 0; i < kRecordsPerTurn; ++i) {
        ssize_t n = ::recv(socket_.native_handle(), buffers_.in.data(), buffers_.in.size(), 0);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitReadable();
        } else {
            owner_.onHungUp();
        }
        return;
    }
    postPump();
}

void TlsPump::closeNotify() {
    if (phase_ == Phase::closing || phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closing;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    sendOut();  // or, when a wait for writability is pending, its handler does
}

void TlsPump::closeNow() {
    if (phase_ == Phase::open) {
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
        // One try: a peer that does not take the close_notify now does not hold up the stop.
        keepOutput();
        (void)::send(socket_.native_handle(), pending_.data() + sent_, pending_.size() - sent_,
                     MSG_NOSIGNAL);
    }
    close();
}

void TlsPump::close(bool reset) {
    if (phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closed;
    std::error_code ec;
    if (reset) {
        socket_.set_option(asio::socket_base::linger(true, 0), ec);
    }
    socket_.close(ec);
    ssl_.reset();
    if (buffers_.outOwner == this) {
        buffers_.out.clear();
        buffers_.outOwner = nullptr;
    }
    std::string().swap(pending_);
    sent_ = 0;
    in_ = {};
    std::string().swap(carry_);
}

}  // namespace roomchat::server
