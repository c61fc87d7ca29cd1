#include "session.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <sys/socket.h>

#include <openssl/err.h>

#include "chat_server.hpp"
#include "server_log.hpp"
#include "tls_context.hpp"
#include "username_profile.hpp"
#include "wire.hpp"

namespace roomchat::server {
namespace {

// Records handled, or reads of a closing socket, before the loop turns to other members.
constexpr int kRecordsPerTurn = 16;
// Plain text encrypted into the output buffer per turn: bounds that buffer at about this much
// plus one record's overhead per message.
constexpr std::size_t kEncryptPerTurn = 64 * 1024;
// What a queued message costs beyond its text: the shared pointer in the queue and the shared
// block with the string's header.
constexpr std::size_t kQueuedOverhead = sizeof(SharedText) + 64;
// How long a closing connection waits for its peer to take the close_notify and hang up.
constexpr auto kLinger = std::chrono::seconds(2);
// A username record longer than this is refused without being kept whole.
constexpr std::size_t kNameKeptBytes = 4 * kUsernameMaxBytes + 1;

std::size_t costOf(const SharedText& text) {
    return text->capacity() + kQueuedOverhead;
}

}  // namespace

Result<std::shared_ptr<Session>> Session::create(ChatServer& server, SSL_CTX* ctx,
                                                 asio::ip::tcp::socket socket, std::uint64_t id,
                                                 std::string source, std::string host) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    if (ec) {
        return fail(ec.message());
    }
    int fd = socket.native_handle();
    auto session = std::make_shared<Session>(server, std::move(socket), id, std::move(source),
                                             std::move(host));
    SslPtr ssl(SSL_new(ctx));
    BIO* in = BIO_new_socket(fd, BIO_NOCLOSE);
    BIO* out = newOutputBio(&session->out_);
    if (!ssl || in == nullptr || out == nullptr) {
        BIO_free(in);
        BIO_free(out);
        ERR_clear_error();
        return fail("out of memory");
    }
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    session->ssl_ = std::move(ssl);
    return session;
}

Session::Session(ChatServer& server, asio::ip::tcp::socket socket, std::uint64_t id,
                 std::string source, std::string host)
    : server_(server),
      socket_(std::move(socket)),
      timer_(server.io()),
      id_(id),
      source_(std::move(source)),
      host_(std::move(host)) {}

void Session::start() {
    timer_.expires_after(server_.limits().handshakeTime);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && self->state_ == State::handshake) {
            self->server_.repeats().note("handshake timed out from", self->host_, "",
                                         std::chrono::steady_clock::now());
            self->abort("handshake timed out");
        }
    });
    pump();
}

// ---- Reading --------------------------------------------------------------------------------

void Session::waitReadable() {
    if (reading_ || state_ == State::closed) {
        return;
    }
    reading_ = true;
    socket_.async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](std::error_code ec) {
                           self->reading_ = false;
                           if (!ec && self->state_ != State::closed) {
                               self->pump();
                           }
                       });
}

void Session::postPump() {
    if (pumpPosted_) {
        return;
    }
    pumpPosted_ = true;
    asio::post(server_.io(), [self = shared_from_this()] {
        self->pumpPosted_ = false;
        if (self->state_ != State::closed) {
            self->pump();
        }
    });
}

Session::Io Session::check(int rc) {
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

void Session::pump() {
    auto self = shared_from_this();
    auto& scratch = server_.scratch();
    for (int turn = 0; turn < kRecordsPerTurn; ++turn) {
        if (state_ == State::closed) {
            return;
        }
        if (state_ == State::closing) {
            discard();
            return;
        }
        if (state_ == State::handshake) {
            int rc = SSL_do_handshake(ssl_.get());
            if (rc == 1) {
                onHandshakeDone();
                continue;
            }
            Io io = check(rc);
            sendOut();
            if (io == Io::wantRead) {
                waitReadable();
            } else if (state_ != State::closed) {
                server_.repeats().note("handshake failed from", host_, error_,
                                       std::chrono::steady_clock::now());
                abort("handshake failed");
            }
            return;
        }
        if (paused_) {
            return;  // the rate timer resumes reading
        }
        std::size_t got = 0;
        int rc = SSL_read_ex(ssl_.get(), scratch.data(), scratch.size(), &got);
        if (rc == 1) {
            onRecord(std::string_view(scratch.data(), got));
            continue;
        }
        Io io = check(rc);
        if (io == Io::wantRead) {
            // Nothing more has arrived: a request complete by now is answered.
            onQuiet();
            if (state_ == State::room || state_ == State::name || state_ == State::chat) {
                sendOut();
                waitReadable();
            }
        } else if (io == Io::peerClosed) {
            closeGracefully("closed by the peer");
        } else {
            abort(error_);
        }
        return;
    }
    postPump();
}

void Session::onHandshakeDone() {
    state_ = State::room;
    timer_.expires_after(server_.limits().setupTime);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && (self->state_ == State::room || self->state_ == State::name)) {
            self->server_.repeats().note("set-up timed out from", self->host_, "",
                                         std::chrono::steady_clock::now());
            self->closeGracefully("set-up timed out");
        }
    });
}

void Session::onRecord(std::string_view record) {
    switch (state_) {
        case State::room:
            // Any 128 bytes name a room, so they are not judged; only their number is.
            if (setup_.size() + record.size() > kRoomIdLength) {
                protocolError("more than 128 bytes before the room reply");
                return;
            }
            setup_.append(record);
            return;
        case State::name:
            if (nameWaiting_) {
                protocolError("a second username before the reply");
                return;
            }
            nameWaiting_ = true;
            setup_.assign(record.substr(0, kNameKeptBytes));
            return;
        case State::chat:
            relay(record);
            return;
        default:
            return;
    }
}

void Session::onQuiet() {
    if (awaiting_) {
        return;
    }
    if (state_ == State::room && setup_.size() == kRoomIdLength) {
        answerRoom();
    } else if (state_ == State::name && nameWaiting_) {
        answerName();
    }
}

void Session::answerRoom() {
    auto* cluster = server_.cluster();
    if (cluster == nullptr) {
        bool created = false;
        room_ = server_.enterRoom(setup_, created);
        std::string().swap(setup_);
        state_ = State::name;
        writeRecord(encodeRoomReply(created ? RoomReplyKind::created : RoomReplyKind::joined,
                                    static_cast<std::int64_t>(room_->named())));
        return;
    }
    if (!cluster->up()) {
        refuseSetUp("Redis unavailable");
        return;
    }
    // The 128 bytes stay in setup_ until the reply, so one more byte meanwhile is still the
    // protocol error it is on a single node.
    awaiting_ = true;
    inCluster_ = true;
    cluster->enterRoom(setup_, id_, [self = shared_from_this()](Result<cluster::Entered> entered) {
        self->awaiting_ = false;
        if (self->state_ != State::room) {
            return;  // gone meanwhile; its leaving released it
        }
        if (!entered) {
            self->refuseSetUp(entered.error());
            return;
        }
        bool createdHere = false;
        self->room_ = self->server_.enterRoom(self->setup_, createdHere);
        std::string().swap(self->setup_);
        self->state_ = State::name;
        auto kind = entered->created ? RoomReplyKind::created : RoomReplyKind::joined;
        if (self->writeRecord(
                encodeRoomReply(kind, static_cast<std::int64_t>(entered->claimedMembers)))) {
            self->sendOut();
        }
    });
}

void Session::answerName() {
    auto admitted = admitUsername(setup_);
    std::string().swap(setup_);
    if (!admitted || room_->taken(admitted->key)) {
        nameWaiting_ = false;
        refuseName();
        return;
    }
    auto* cluster = server_.cluster();
    if (cluster == nullptr) {
        nameWaiting_ = false;
        acceptName(std::move(*admitted));
        return;
    }
    if (!cluster->up()) {
        refuseSetUp("Redis unavailable");
        return;
    }
    // nameWaiting_ stays set until the answer, so a second name meanwhile is refused as before.
    awaiting_ = true;
    cluster->claimName(
        id_, admitted->key, admitted->shown,
        [self = shared_from_this(), name = *admitted](Result<cluster::Claim> claim) mutable {
            self->awaiting_ = false;
            self->nameWaiting_ = false;
            if (self->state_ != State::name) {
                return;
            }
            if (!claim) {
                self->refuseSetUp(claim.error());
                return;
            }
            if (*claim == cluster::Claim::taken || self->room_->taken(name.key)) {
                self->refuseName();
            } else {
                self->acceptName(std::move(name));
            }
            self->sendOut();
        });
}

void Session::refuseName() {
    if (!writeRecord(encodeUsernameReply(UsernameReply::taken))) {
        return;
    }
    if (++refusedNames_ >= server_.limits().maxRefusedNames) {
        server_.repeats().note("too many refused names from", host_, "",
                               std::chrono::steady_clock::now());
        closeGracefully("too many refused names");
    }
}

void Session::refuseSetUp(std::string_view why) {
    server_.repeats().note("set-up refused, cluster unavailable, from", host_, why,
                           std::chrono::steady_clock::now());
    closeGracefully("cluster unavailable");
}

void Session::acceptName(Username admitted) {
    name_ = std::move(admitted.shown);
    key_ = std::move(admitted.key);
    // "ok" is in the output before the member can receive anything.
    if (!writeRecord(encodeUsernameReply(UsernameReply::claimed))) {
        return;
    }
    state_ = State::chat;
    timer_.cancel();
    server_.setUpDone(source_);
    auto now = TokenBucket::Clock::now();
    const Limits& limits = server_.limits();
    // A sender may burst two seconds' worth before it is slowed.
    messages_ = TokenBucket(limits.rate, 2 * limits.rate, now);
    bytes_ = TokenBucket(limits.rateBytes, 2 * limits.rateBytes, now);
    logLine({"joined ", tag(), " room ", room_->digest(), " as ", escapeForLog(name_)});
    room_->join(this, key_);
    auto notice = std::make_shared<const std::string>("* " + name_ + " joined");
    room_->deliver(notice, this);
    server_.publish(*room_, *notice);
}

void Session::relay(std::string_view text) {
    std::string line;
    line.reserve(name_.size() + 2 + text.size());
    line.append(name_).append(": ").append(text);
    auto shared = std::make_shared<const std::string>(std::move(line));
    room_->deliver(shared, this);
    server_.publish(*room_, *shared);
    auto now = TokenBucket::Clock::now();
    auto wait =
        std::max(messages_.take(1, now), bytes_.take(static_cast<double>(text.size()), now));
    if (wait <= TokenBucket::Clock::duration::zero()) {
        return;
    }
    // Over its rate: it is not read again until the debt is paid, so TCP slows it down.
    paused_ = true;
    server_.repeats().note("slowed", tag(), "over its rate", now);
    timer_.expires_after(wait);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && self->paused_ && self->state_ == State::chat) {
            self->paused_ = false;
            self->pump();
        }
    });
}

void Session::protocolError(std::string_view what) {
    logLine({"protocol error ", tag(), " from ", host_, ": ", what});
    closeGracefully("protocol error");
}

// ---- Writing --------------------------------------------------------------------------------

bool Session::writeRecord(std::string_view bytes) {
    std::size_t written = 0;
    if (SSL_write_ex(ssl_.get(), bytes.data(), bytes.size(), &written) != 1) {
        check(0);
        abort(error_);
        return false;
    }
    return true;
}

void Session::deliver(const SharedText& text) {
    if (state_ != State::chat || dropping_) {
        return;
    }
    std::size_t cost = costOf(text);
    if (queuedBytes_ + cost + out_.capacity() > server_.limits().queueBytes) {
        // It stopped reading. Only it goes, and only after the delivery loop is done.
        dropping_ = true;
        releaseQueue();
        asio::post(server_.io(), [self = shared_from_this()] {
            logLine({"overflow ", self->tag(), ": outgoing queue full"});
            self->abort("outgoing queue full");
        });
        return;
    }
    queue_.push_back(text);
    queuedBytes_ += cost;
    postFlush();
}

void Session::postFlush() {
    if (flushPosted_ || writing_) {
        return;
    }
    flushPosted_ = true;
    asio::post(server_.io(), [self = shared_from_this()] {
        self->flushPosted_ = false;
        self->flush();
    });
}

void Session::flush() {
    if (state_ != State::chat || writing_) {
        return;
    }
    std::size_t encrypted = 0;
    while (head_ < queue_.size() && encrypted < kEncryptPerTurn) {
        SharedText text = std::move(queue_[head_++]);
        queuedBytes_ -= costOf(text);
        encrypted += text->size();
        if (!writeRecord(*text)) {
            return;
        }
    }
    if (head_ == queue_.size()) {
        releaseQueue();
    } else if (head_ > queue_.size() / 2) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    sendOut();
}

void Session::releaseQueue() {
    std::vector<SharedText>().swap(queue_);
    head_ = 0;
    queuedBytes_ = 0;
}

void Session::sendOut() {
    if (writing_ || state_ == State::closed) {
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
            waitWritable();
            return;
        } else {
            abort(std::string("write failed: ") + std::strerror(errno));
            return;
        }
    }
    // Nothing is kept between bursts: an idle member holds no output buffer.
    std::string().swap(out_);
    sent_ = 0;
    if (state_ == State::closing) {
        ::shutdown(fd, SHUT_WR);
        waitReadable();
    } else if (state_ == State::chat && head_ < queue_.size()) {
        postFlush();
    }
}

void Session::waitWritable() {
    if (writing_) {
        return;
    }
    writing_ = true;
    socket_.async_wait(asio::socket_base::wait_write,
                       [self = shared_from_this()](std::error_code ec) {
                           self->writing_ = false;
                           if (ec || self->state_ == State::closed) {
                               return;
                           }
                           if (self->state_ == State::chat) {
                               self->flush();
                           } else {
                               self->sendOut();
                           }
                       });
}

// ---- Ending ---------------------------------------------------------------------------------

void Session::leaveAll(std::string_view why) {
    if (left_) {
        return;
    }
    left_ = true;
    auto self = shared_from_this();  // the server's reference goes below
    bool chatting = state_ == State::chat;
    if (room_ != nullptr) {
        if (chatting) {
            room_->leave(key_);
            auto notice = std::make_shared<const std::string>("* " + name_ + " left");
            room_->deliver(notice, this);
            if (!evicted_) {
                server_.publish(*room_, *notice);
            }
            logLine({"left ", tag(), ": ", why});
        }
        server_.leaveRoom(room_);
        room_ = nullptr;
    }
    if (inCluster_) {
        server_.cluster()->release(id_);
    }
    server_.forget(id_, source_, settingUp());
}

void Session::closeGracefully(std::string_view why) {
    if (state_ == State::closing || state_ == State::closed) {
        return;
    }
    bool handshakeDone = state_ != State::handshake;
    leaveAll(why);
    releaseQueue();
    if (!handshakeDone) {
        finish();
        return;
    }
    state_ = State::closing;
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && self->state_ == State::closing) {
            self->finish();
        }
    });
    sendOut();  // or, when a wait for writability is pending, its handler does
}

void Session::abort(std::string_view why) {
    if (state_ == State::closed) {
        return;
    }
    leaveAll(why);
    finish();
}

void Session::discard() {
    // After close_notify, whatever the peer still sends is read and dropped, so the socket
    // does not close on unread bytes with a reset that could overtake the close_notify.
    auto& scratch = server_.scratch();
    for (int i = 0; i < kRecordsPerTurn; ++i) {
        ssize_t n = ::recv(socket_.native_handle(), scratch.data(), scratch.size(), 0);
        if (n > 0 || (n < 0 && errno == EINTR)) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitReadable();
        } else {
            finish();
        }
        return;
    }
    postPump();
}

void Session::finish() {
    if (state_ == State::closed) {
        return;
    }
    state_ = State::closed;
    timer_.cancel();
    std::error_code ec;
    socket_.close(ec);
    ssl_.reset();
    releaseQueue();
    std::string().swap(out_);
    std::string().swap(setup_);
}

void Session::evict(std::string_view why) {
    evicted_ = true;
    logLine({"disconnected ", tag(), " ", escapeForLog(name_), ": ", why});
    closeGracefully(why);
}

void Session::announceLeaving() {
    if (state_ == State::chat && room_ != nullptr && !evicted_) {
        server_.publish(*room_, "* " + name_ + " left");
    }
}

void Session::stopNow() {
    if (state_ == State::closed) {
        return;
    }
    left_ = true;  // the server is going: no bookkeeping, no notices
    if (state_ != State::handshake && state_ != State::closing) {
        SSL_shutdown(ssl_.get());
        ERR_clear_error();
        // One try: a peer that does not take the close_notify now does not hold up the stop.
        (void)::send(socket_.native_handle(), out_.data() + sent_, out_.size() - sent_,
                     MSG_NOSIGNAL);
    }
    finish();
}

}  // namespace roomchat::server
