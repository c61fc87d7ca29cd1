#include "server/tls_pump.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include "server/tls_credentials.hpp"

namespace roomchat::server {
namespace {

// Reads before the loop turns to other connections: each handles at most one record.
constexpr int kRecordsPerTurn = 16;

// The hello extensions that make a peer's records smaller: RFC 8449's record_size_limit (the
// most a record may carry, in TLS 1.3 its content type byte included) and RFC 6066's
// max_fragment_length (a code: 1 to 4 for 512 to 4,096 bytes).
constexpr unsigned kRecordSizeLimitExtension = 28;
constexpr unsigned kMaxFragmentLengthExtension = 1;

// Which of the two a server's answer holds: it names them only when it grants them.
struct Granted {
    bool recordLimit = false;
    bool fragment = false;
};

int noteGranted(void* granted, unsigned id, const unsigned char*, unsigned) {
    auto* g = static_cast<Granted*>(granted);
    g->recordLimit = g->recordLimit || id == kRecordSizeLimitExtension;
    g->fragment = g->fragment || id == kMaxFragmentLengthExtension;
    return 0;
}

static_assert(kHandshakeInputRecords == 64 && kHandshakeInputBytes == 32 * 1024 &&
                  kQuietInputBytes == 4 * 1024,
              "the budgets' texts below name them");

}  // namespace

TlsPump::TlsPump(Owner& owner, asio::ip::tcp::socket socket, PumpBuffers& buffers)
    : owner_(owner), socket_(std::move(socket)), buffers_(buffers) {}

TlsPump::~TlsPump() {
    if (buffers_.outOwner == this) {
        buffers_.out.clear();
        buffers_.outOwner = nullptr;
    }
}

void TlsPump::beginCall() {
    intake_.callBytes = 0;
    intake_.callRecord = false;
}

bool TlsPump::held() const {
    // Past a budget nothing more goes to GnuTLS; and a call that took a whole record ends there.
    return !over_.empty() ||
           (intake_.callRecord && intake_.headerHave == 0 && intake_.bodyLeft == 0);
}

void TlsPump::recordHeader() {
    Intake& k = intake_;
    k.bodyLeft = static_cast<std::size_t>(k.header[3]) << 8 | k.header[4];
    k.recordSize = k.header.size() + k.bodyLeft;
    ++k.records;
    // Under TLS 1.3 every encrypted record says "application data" outside; a client that
    // refuses the server's first flight before it has keys of its own alerts in plain text.
    k.plainAlert = phase_ == Phase::handshake && k.header[0] == 21 && k.bodyLeft == 2;
    k.alertHave = 0;
    if (phase_ != Phase::handshake) {
        return;
    }
    if (k.records > kHandshakeInputRecords) {
        over_ = "more than 64 records of handshake input";
    } else if (k.bytes + k.bodyLeft > kHandshakeInputBytes) {
        over_ = "more than 32 KiB of handshake input";
    }
}

std::size_t TlsPump::takeInput(unsigned char* data, std::size_t size) {
    Intake& k = intake_;
    if (held()) {
        return 0;
    }
    bool inHeader = k.headerHave < k.header.size();
    std::size_t n =
        std::min({size, in_.size(), inHeader ? k.header.size() - k.headerHave : k.bodyLeft});
    if (n == 0) {
        return 0;  // an empty view's data() may be null, which memcpy must never get
    }
    std::memcpy(data, in_.data(), n);
    in_.remove_prefix(n);
    k.bytes += n;
    k.callBytes += n;
    if (inHeader) {
        std::memcpy(k.header.data() + k.headerHave, data, n);
        k.headerHave += n;
        if (k.headerHave < k.header.size()) {
            return n;
        }
        recordHeader();
    } else {
        if (k.plainAlert) {
            std::size_t copy = std::min(n, k.alert.size() - k.alertHave);
            std::memcpy(k.alert.data() + k.alertHave, data, copy);
            k.alertHave += copy;
        }
        k.bodyLeft -= n;
    }
    if (k.bodyLeft == 0) {
        // The record is whole: this call of GnuTLS gets no more.
        k.headerHave = 0;
        k.callRecord = true;
        k.lastSize = k.recordSize;
    }
    return n;
}

void TlsPump::appendOutput(const char* data, std::size_t size) {
    PumpBuffers& shared = buffers_;
    if (shared.outOwner != this) {
        if (shared.outOwner != nullptr) {
            shared.outOwner->keepOutput();  // another connection's records, not sent in its turn
        }
        shared.outOwner = this;
    }
    shared.out.append(data, size);
}

bool TlsPump::allowKeyUpdate() {
    // A bucket of key updates that refills over a minute.
    auto now = std::chrono::steady_clock::now();
    if (keyUpdateCheck_ != std::chrono::steady_clock::time_point{}) {
        std::chrono::duration<double> elapsed = now - keyUpdateCheck_;
        keyUpdateTokens_ = std::min(kKeyUpdatesPerMinute,
                                    keyUpdateTokens_ + elapsed.count() * kKeyUpdatesPerMinute / 60);
    }
    keyUpdateCheck_ = now;
    keyUpdateTokens_ -= 1;
    if (keyUpdateTokens_ < 0) {
        keyUpdatesOver_ = true;
    }
    return !keyUpdatesOver_;
}

Status TlsPump::init(std::shared_ptr<const ServerCredentials> credentials) {
    std::error_code ec;
    socket_.non_blocking(true, ec);
    if (ec) {
        return fail(ec.message());
    }
    credentials_ = std::move(credentials);
    if (!credentials_) {
        return fail("no TLS credentials");
    }
    gnutls_session_t session = nullptr;
    // Non-blocking: the pull function says EAGAIN and GnuTLS never waits on the socket itself.
    // No session tickets, and no session cache: no resumption in either version.
    if (int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
        rc < 0) {
        return fail(gnutls_strerror(rc));
    }
    session_.reset(session);
    if (int rc = gnutls_priority_set(session, credentials_->priority); rc < 0) {
        return fail(gnutls_strerror(rc));
    }
    if (int rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_->certificate);
        rc < 0) {
        return fail(gnutls_strerror(rc));
    }
    gnutls_session_set_ptr(session, this);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_pull_function(session, pull);
    gnutls_transport_set_pull_timeout_function(session, pullTimeout);
    gnutls_transport_set_push_function(session, push);
    // The session's own timer bounds the handshake.
    gnutls_handshake_set_timeout(session, 0);
    // Every key update passes our bucket before GnuTLS's own limit (8 a second) sees it, and
    // the hello messages tell how large the peer's records may be: GnuTLS 3.7 has no call that
    // says what it sends.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH,
                                       onHandshakeMessage);
    return success();
}

ssize_t TlsPump::pull(gnutls_transport_ptr_t self, void* data, std::size_t size) {
    auto* pump = static_cast<TlsPump*>(self);
    if (std::size_t n = pump->takeInput(static_cast<unsigned char*>(data), size); n > 0) {
        return static_cast<ssize_t>(n);
    }
    int error = EAGAIN;
    if (!pump->held()) {
        if (pump->inEnd_ == -1) {
            return 0;
        }
        error = pump->inEnd_ == 0 ? EAGAIN : pump->inEnd_;
    }
    gnutls_transport_set_errno(pump->session_.get(), error);
    return -1;
}

ssize_t TlsPump::push(gnutls_transport_ptr_t self, const void* data, std::size_t size) {
    // It never refuses, so a record send is always whole and each message stays one record; the
    // owner bounds what is queued.
    static_cast<TlsPump*>(self)->appendOutput(static_cast<const char*>(data), size);
    return static_cast<ssize_t>(size);
}

int TlsPump::pullTimeout(gnutls_transport_ptr_t self, unsigned int) {
    // Only asked when GnuTLS would wait, which it does not here: whether input is at hand.
    auto* pump = static_cast<TlsPump*>(self);
    if (pump->held()) {
        return 0;
    }
    return pump->in_.empty() && pump->inEnd_ == 0 ? 0 : 1;
}

int TlsPump::onHandshakeMessage(gnutls_session_t session, unsigned int type, unsigned int when,
                                unsigned int incoming, const gnutls_datum_t* message) {
    if (type == GNUTLS_HANDSHAKE_KEY_UPDATE) {
        return when == GNUTLS_HOOK_PRE ? onKeyUpdate(session, type, when, incoming, message) : 0;
    }
    auto* pump = static_cast<TlsPump*>(gnutls_session_get_ptr(session));
    if (pump == nullptr || when != GNUTLS_HOOK_POST || message == nullptr) {
        return 0;
    }
    if (type == GNUTLS_HANDSHAKE_CLIENT_HELLO && incoming != 0) {
        // After a HelloRetryRequest the second ClientHello is the one that counts.
        pump->askedRecordLimit_ = 0;
        pump->askedFragment_ = 0;
        gnutls_ext_raw_parse(
            pump,
            [](void* self, unsigned id, const unsigned char* data, unsigned size) {
                auto* p = static_cast<TlsPump*>(self);
                if (id == kRecordSizeLimitExtension && size == 2) {
                    p->askedRecordLimit_ = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
                } else if (id == kMaxFragmentLengthExtension && size == 1) {
                    p->askedFragment_ = data[0];
                }
                return 0;
            },
            message, GNUTLS_EXT_RAW_FLAG_TLS_CLIENT_HELLO);
    } else if (incoming == 0 && (type == GNUTLS_HANDSHAKE_SERVER_HELLO ||
                                 type == GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS)) {
        pump->settleRecordText(*message, type == GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS);
    }
    return 0;
}

void TlsPump::settleRecordText(const gnutls_datum_t& message, bool tls13) {
    gnutls_datum_t extensions = message;
    if (!tls13) {
        // A ServerHello: version (2), random (32), the session ID after its length byte, the
        // suite (2) and the compression (1), then the extensions, if any.
        constexpr std::size_t kIdAt = 34;
        if (message.size <= kIdAt) {
            return;
        }
        std::size_t at = kIdAt + 1 + message.data[kIdAt] + 3;
        if (at >= message.size) {
            return;
        }
        extensions.data = message.data + at;
        extensions.size = message.size - static_cast<unsigned int>(at);
    }
    Granted granted;
    gnutls_ext_raw_parse(&granted, noteGranted, &extensions, 0);
    std::size_t text = kMaxRecordText;
    // The limit must be at least 64 (RFC 8449); GnuTLS ignores one under 512 and does not answer.
    if (granted.recordLimit && askedRecordLimit_ >= 64) {
        text = std::min<std::size_t>(text, askedRecordLimit_ - (tls13 ? 1U : 0U));
    }
    if (granted.fragment && askedFragment_ >= 1 && askedFragment_ <= 4) {
        text = std::min<std::size_t>(text, std::size_t{256} << askedFragment_);
    }
    recordText_ = static_cast<std::uint16_t>(text);
}

int TlsPump::onKeyUpdate(gnutls_session_t session, unsigned int, unsigned int,
                         unsigned int incoming, const gnutls_datum_t*) {
    auto* pump = static_cast<TlsPump*>(gnutls_session_get_ptr(session));
    if (incoming == 0 || pump == nullptr) {
        return 0;
    }
    ++pump->keyUpdates_;
    // Over the bucket, the read fails; the owner hears of the record and closes.
    return pump->allowKeyUpdate() ? 0 : GNUTLS_E_UNEXPECTED_HANDSHAKE_PACKET;
}

TlsPump::Io TlsPump::handshakeStep() {
    beginCall();
    int rc = gnutls_handshake(session_.get());
    if (!over_.empty()) {
        error_ = over_;
        gnutls_alert_send(session_.get(), GNUTLS_AL_FATAL, GNUTLS_A_HANDSHAKE_FAILURE);
        return Io::failed;
    }
    if (rc == GNUTLS_E_SUCCESS) {
        return Io::done;
    }
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(rc) == 0) {
        return Io::wantRead;  // more input, or a warning alert that was handled
    }
    const Intake& k = intake_;
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        error_ = clientAlertText(gnutls_alert_get(session_.get()));
    } else if (k.callRecord && k.plainAlert && k.alertHave == k.alert.size()) {
        // A TLS 1.3 client that refused our first flight said so in plain text, while GnuTLS
        // expects its records under its handshake keys: GnuTLS reads it as a record that fails
        // to decrypt. The client has gone; it gets no answer.
        error_ = clientAlertText(k.alert[1]);
    } else {
        tlsFailure(rc);
    }
    return Io::failed;
}

bool TlsPump::tlsFailure(int rc) {
    if (rc == GNUTLS_E_PREMATURE_TERMINATION || rc == GNUTLS_E_PULL_ERROR ||
        rc == GNUTLS_E_PUSH_ERROR) {
        error_ = "connection lost";
        return false;
    }
    if (rc == GNUTLS_E_FATAL_ALERT_RECEIVED) {
        int alert = gnutls_alert_get(session_.get());
        error_ = "the client sent a fatal alert (" + alertName(alert) + ")";
        errorKind_ = TlsErrorKind::peerAlert;
        return true;
    }
    // The peer hears why in the alert GnuTLS names for the error; the owner sends it.
    int alert = gnutls_error_to_alert(rc, nullptr);
    error_ = std::string(gnutls_strerror(rc)) + " (sent " + alertName(alert) + ")";
    errorKind_ = tlsErrorKind(alert);
    gnutls_alert_send_appropriate(session_.get(), rc);
    return true;
}

TlsPump::Read TlsPump::readRecord() {
    beginCall();
    std::uint64_t keyUpdatesBefore = keyUpdates_;
    ssize_t rc = gnutls_record_recv(session_.get(), buffers_.plain.data(), buffers_.plain.size());
    Read read;
    read.control = intake_.callRecord;
    if (rc > 0) {
        // A record's text fits the buffer whole (kMaxRecordText), so nothing of it is left.
        read.io = Io::done;
        read.got = static_cast<std::size_t>(rc);
        read.control = false;
        quietBytes_ = 0;
        return read;
    }
    if (rc == 0) {
        read.io = Io::peerClosed;
        read.control = false;
        return read;
    }
    int error = static_cast<int>(rc);
    if (keyUpdatesOver_) {
        // The hook refused the key update: the owner hears of the record and ends it.
        read.io = Io::wantRead;
        read.control = true;
        overrun_ = "too many key updates";
        return read;
    }
    if (error == GNUTLS_E_AGAIN || error == GNUTLS_E_INTERRUPTED) {
        // After a record without data (a TLS 1.3 post-handshake message, an empty record, a
        // ChangeCipherSpec) GnuTLS says AGAIN too: only the pull function knows whether it took
        // a whole record.
        read.io = Io::wantRead;
    } else if (error == GNUTLS_E_REHANDSHAKE) {
        // A TLS 1.2 client asked to renegotiate: refused, and counted as the record it was.
        gnutls_alert_send(session_.get(), GNUTLS_AL_WARNING, GNUTLS_A_NO_RENEGOTIATION);
        read.io = Io::wantRead;
        read.control = true;
    } else if (gnutls_error_is_fatal(error) == 0) {
        read.io = Io::wantRead;  // a warning alert
        read.control = true;
    } else {
        read.io = Io::failed;
        read.control = false;
        read.tlsError = tlsFailure(error);
        return read;
    }
    if (read.control) {
        // A whole key update leaves no handshake message half gathered; it starts the count
        // anew, like a record of data.
        quietBytes_ = keyUpdates_ != keyUpdatesBefore ? 0 : quietBytes_ + intake_.lastSize;
        if (quietBytes_ > kQuietInputBytes) {
            overrun_ = "more than 4 KiB of records without data";
        }
    }
    return read;
}

void TlsPump::sendCloseNotify() {
    gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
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
        if (paused_) {
            if (buffers_.outOwner == this) {
                sendOut();  // the handshake's own records leave; the owner sends the rest
            }
            keepUnread();
            return;  // resume() reads again
        }
        ++records;
        if (phase_ == Phase::handshake) {
            Io io = handshakeStep();
            // Every record of the handshake is one without application data.
            bool took = intake_.callRecord;
            if (io == Io::done) {
                phase_ = Phase::open;
                owner_.onHandshakeDone();
                if (took && phase_ == Phase::open) {
                    owner_.onControlRecord();
                }
                continue;
            }
            if (io == Io::wantRead && took) {
                owner_.onControlRecord();
                continue;
            }
            if (io == Io::wantRead && intake_.callBytes > 0 && !in_.empty()) {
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
        Read read = readRecord();
        if (read.control) {
            owner_.onControlRecord();
            if (phase_ != Phase::open) {
                keepUnread();
                return;
            }
        }
        if (read.io == Io::done) {
            owner_.onRecord(std::string_view(buffers_.plain.data(), read.got));
            continue;
        }
        Io io = read.io;
        if (io == Io::wantRead && (read.control || (intake_.callBytes > 0 && !in_.empty()))) {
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
        } else if (read.tlsError) {
            endOnError();
            owner_.onTlsError(errorKind_, error_);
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
        std::string().swap(carry_);  // taken whole by GnuTLS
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
    // GnuTLS puts at most one record's worth in a record and says how much it took; the rest
    // goes in the records after it.
    for (;;) {
        ssize_t rc = gnutls_record_send(session_.get(), bytes.data(), bytes.size());
        if (rc < 0) {
            error_ = gnutls_strerror(static_cast<int>(rc));
            owner_.onFailed(error_);
            return false;
        }
        auto took = static_cast<std::size_t>(rc);
        if (took >= bytes.size()) {
            return true;
        }
        if (took == 0) {
            error_ = "TLS took no bytes of a record";
            owner_.onFailed(error_);
            return false;
        }
        // The peer takes smaller records than the hello messages showed: from now on the owner
        // cuts at what GnuTLS sends.
        recordText_ = static_cast<std::uint16_t>(std::min<std::size_t>(recordText_, took));
        bytes.remove_prefix(took);
    }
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
    // does not close on unread bytes with a reset that could overtake the close_notify; but only
    // as much as a peer that stopped sending could have had in flight. A peer that floods on
    // is not read at full speed until the owner's wait ends: it is closed at once.
    in_ = {};
    std::string().swap(carry_);
    for (int i = 0; i < kRecordsPerTurn; ++i) {
        ssize_t n = ::recv(socket_.native_handle(), buffers_.in.data(), buffers_.in.size(), 0);
        if (n > 0) {
            discarded_ += static_cast<std::size_t>(n);
            if (discarded_ > kDiscardBytes) {
                owner_.onHungUp();
                return;
            }
            continue;
        }
        if (n < 0 && errno == EINTR) {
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
    sendCloseNotify();
    sendOut();  // or, when a wait for writability is pending, its handler does
}

void TlsPump::closeNow() {
    if (phase_ == Phase::open) {
        sendCloseNotify();
        // One try: a peer that does not take the close_notify now does not hold up the stop.
        sendOnce();
    }
    close();
}

void TlsPump::sendOnce() {
    keepOutput();
    if (sent_ < pending_.size()) {
        (void)::send(socket_.native_handle(), pending_.data() + sent_, pending_.size() - sent_,
                     MSG_NOSIGNAL);
    }
}

void TlsPump::endOnError() {
    // One try, as at a stop: a peer that does not read does not hold up the close.
    sendOnce();
    int fd = socket_.native_handle();
    ::shutdown(fd, SHUT_WR);
    // A close with unread input would reset the connection, and the reset may overtake the
    // alert. What the peer sent meanwhile is dropped, as far as one turn's reads go.
    in_ = {};
    for (int i = 0; i < kRecordsPerTurn; ++i) {
        ssize_t n = ::recv(fd, buffers_.in.data(), buffers_.in.size(), 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) {
            break;
        }
    }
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
    session_.reset();
    credentials_.reset();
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
