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

TlsPump::TlsPump(Owner& owner, asio::ip::tcp::socket socket, Scratch& scratch)
    : owner_(owner), socket_(std::move(socket)), scratch_(scratch) {}

Status TlsPump::init(SSL_CTX* ctx) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        return fail(ec.message());
    }
    SslPtr ssl(SSL_new(ctx));
    BIO* in = BIO_new_socket(socket_.native_handle(), BIO_NOCLOSE);
    BIO* out = newOutputBio(&out_);
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        ERR_clear_error();
        return fail("out of memory");
    }
    SSL_set_bio(ssl.get(), in, out);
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
    for (int turn = 0; turn < kRecordsPerTurn; ++turn) {
        if (phase_ == Phase::closed) {
            return;
        }
        if (phase_ == Phase::closing) {
            discard();
            return;
        }
        if (phase_ == Phase::handshake) {
            int rc = SSL_do_handshake(ssl_.get());
            if (rc == 1) {
                phase_ = Phase::open;
                owner_.onHandshakeDone();
                continue;
            }
            Io io = check(rc);
            sendOut();
            if (io == Io::wantRead) {
                waitReadable();
            } else if (phase_ != Phase::closed) {
                owner_.onHandshakeFailed(error_);
            }
            return;
        }
        if (paused_) {
            return;  // resume() reads again
        }
        std::uint64_t controlBefore = controlRecords_;
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl_.get(), scratch_.data(), scratch_.size(), &got);
        if (controlRecords_ != controlBefore) {
            owner_.onControlRecord();
            if (phase_ != Phase::open) {
                return;
            }
        }
        if (rc == 1) {
            owner_.onRecord(std::string_view(scratch_.data(), got));
            continue;
        }
        Io io = check(rc);
        if (io == Io::wantRead && controlRecords_ != controlBefore) {
            continue;  // a record without data was handled; more may be waiting
        }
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
    postPump();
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

void TlsPump::sendOut() {
    if (writing_ || phase_ == Phase::closed) {
        return;
    }
    int fd = socket_.native_handle();
    while (sent_ < out_.size()) {
        ssize_t n = ::send(fd, out_.data() + sent_, out_.size() - sent_, MSG_NOSIGNAL);
        if (n > 0) {
            sent_ += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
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
    // Nothing is kept between bursts: an idle connection holds no output buffer.
    std::string().swap(out_);
    sent_ = 0;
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
    for (int i = 0; i < kRecordsPerTurn; ++i) {
        ssize_t n = ::recv(socket_.native_handle(), scratch_.data(), scratch_.size(), 0);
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
        (void)::send(socket_.native_handle(), out_.data() + sent_, out_.size() - sent_,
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
    std::string().swap(out_);
    sent_ = 0;
}

}  // namespace roomchat::server
