#include "server/session.hpp"

#include <algorithm>

#include "server/message_parts.hpp"
#include "server/server_log.hpp"

namespace roomchat::server {
namespace {

// Plain text encrypted into the output buffer per turn: bounds that buffer at about this much
// plus one record's overhead per message.
constexpr std::size_t kEncryptPerTurn = 64 * 1024;
// What a queued message costs beyond its text: the shared pointer in the queue and the shared
// block with the string's header.
constexpr std::size_t kQueuedOverhead = sizeof(SharedText) + 64;
// How long a closing connection waits for its peer to take the close_notify and hang up.
constexpr auto kLinger = std::chrono::seconds(2);
// Joins, leaves and protocol errors logged in full per source and log interval; the rest are
// counted, so one source cannot fill the log by coming and going.
constexpr std::size_t kLogBurst = 20;

std::size_t costOf(const SharedText& text) {
    return text->capacity() + kQueuedOverhead;
}

}  // namespace

Result<std::shared_ptr<Session>> Session::create(
    const Ties& ties, std::shared_ptr<const ServerCredentials> credentials,
    asio::ip::tcp::socket socket, std::uint64_t id, std::string source, std::string host) {
    auto session =
        std::make_shared<Session>(ties, std::move(socket), id, std::move(source), std::move(host));
    if (auto ready = session->pump_.init(std::move(credentials)); !ready) {
        return fail(ready.error());
    }
    return session;
}

Session::Session(const Ties& ties, asio::ip::tcp::socket socket, std::uint64_t id,
                 std::string source, std::string host)
    : server_(ties.server),
      loop_(ties.loop),
      rooms_(ties.rooms),
      directory_(ties.directory),
      pump_(*this, std::move(socket), ties.loop.pumpBuffers()),
      dialogue_(*this, ties.directory, ties.rooms, id),
      timer_(ties.loop.io()),
      id_(id),
      source_(std::move(source)),
      host_(std::move(host)) {}

void Session::start() {
    auto now = std::chrono::steady_clock::now();
    const Limits& limits = loop_.limits();
    // A sender may burst two seconds' worth before it is slowed; records without data count
    // from the first record of the handshake on.
    messages_ = TokenBucket(limits.rate, 2 * limits.rate, now);
    deadline_ = now + limits.handshakeTime;
    armTimer();
    pump_.pump();
}

void Session::armTimer() {
    if (state_ == State::over) {
        return;
    }
    auto at = deadline_;
    if (pump_.paused()) {
        at = std::min(at, resumeAt_);
    }
    if (at == std::chrono::steady_clock::time_point::max()) {
        timer_.cancel();
        return;
    }
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec) {
            self->onTimer();
        }
    });
}

void Session::onTimer() {
    if (state_ == State::over) {
        return;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) {
        deadline_ = std::chrono::steady_clock::time_point::max();
        if (pump_.phase() == TlsPump::Phase::handshake) {
            ++loop_.counters().handshakeTimeouts;
            loop_.repeats().note("handshake timed out from", host_, "", now);
            abort("handshake timed out");
            return;
        }
        if (state_ == State::setUp) {
            loop_.repeats().note("set-up timed out from", host_, "", now);
            server_.setUpTimedOut(source_);
            closeGracefully("set-up timed out");
            return;
        }
    }
    if (pump_.paused() && now >= resumeAt_) {
        pump_.resume();
    }
    armTimer();
}

// ---- The pump's events ----------------------------------------------------------------------

void Session::onHandshakeDone() {
    ++loop_.counters().handshakesEnded;
    if (std::size_t text = pump_.recordText(); text < kLeastRecordText) {
        // Its records could not carry a notice whole, nor a part of a message with its name.
        loop_.repeats().note("record size too small from", host_,
                             "the client takes " + std::to_string(text) +
                                 " bytes of text in a record, and a message needs " +
                                 std::to_string(kLeastRecordText),
                             std::chrono::steady_clock::now());
        closeGracefully("record size too small");
        return;
    }
    deadline_ = std::chrono::steady_clock::now() + loop_.limits().setupTime;
    armTimer();
}

void Session::onHandshakeFailed(std::string_view why) {
    ++loop_.counters().handshakeFailures;
    loop_.repeats().note("handshake failed from", host_, why, std::chrono::steady_clock::now());
    abort("handshake failed");
}

void Session::onTlsError(TlsErrorKind kind, std::string_view why) {
    ++loop_.counters().tlsErrors[static_cast<std::size_t>(kind)];
    loop_.repeats().note("TLS error from", host_, why, std::chrono::steady_clock::now());
    abort("TLS error");
}

void Session::onRecord(std::string_view bytes) {
    loop_.counters().bytesIn += bytes.size();
    if (state_ == State::setUp) {
        dialogue_.record(bytes);
    } else if (state_ == State::chat) {
        relay(bytes);
    }
}

void Session::onControlRecord() {
    if (std::string_view why = pump_.overrun(); !why.empty()) {
        protocolError(why);
        return;
    }
    // The answers to such records (a key update of our own) grow the output too.
    if (overQueueLimit(0)) {
        dropOverflowing();
        return;
    }
    if (state_ != State::over) {
        charge(1, 0);
    }
}

void Session::onQuiet() {
    if (state_ == State::setUp) {
        dialogue_.quiet();
    }
}

void Session::onSent() {
    if (state_ == State::chat && head_ < queue_.size()) {
        postFlush();
    }
}

// ---- The set-up's requests ------------------------------------------------------------------

bool Session::sendReply(std::string_view bytes) {
    loop_.counters().bytesOut += bytes.size();
    if (!pump_.writeRecord(bytes)) {
        return false;
    }
    pump_.sendOut();
    return pump_.phase() == TlsPump::Phase::open;
}

void Session::named(Username name) {
    name_ = std::move(name.shown);
    key_ = std::move(name.key);
    state_ = State::chat;
    deadline_ = std::chrono::steady_clock::time_point::max();
    armTimer();  // a pause may still run
    server_.setUpDone(id_, source_);
    auto now = TokenBucket::Clock::now();
    const Limits& limits = loop_.limits();
    // The messages' bucket runs on from the set-up, where records without data drew on it.
    bytes_ = TokenBucket(limits.rateBytes, 2 * limits.rateBytes, now);
    if (loop_.repeats().allow("joined from", host_, kLogBurst, now)) {
        logLine({"joined ", tag(), " room ", room()->digest(), " as ", escapeForLog(name_)});
    }
    room()->join(shared_from_this(), key_, name_);
    room()->broadcast(std::make_shared<const std::string>(joinedNotice(name_)), this,
                      Scope::everywhere);
}

void Session::protocolError(std::string_view what) {
    ++loop_.counters().protocolErrors;
    if (loop_.repeats().allow("protocol errors from", host_, kLogBurst,
                              std::chrono::steady_clock::now())) {
        logLine({"protocol error ", tag(), " from ", host_, ": ", what});
    }
    closeGracefully("protocol error");
}

void Session::refuseSetUp(std::string_view why) {
    ++loop_.counters().setupsRefusedClusterDown;
    loop_.repeats().note("set-up refused, cluster unavailable, from", host_, why,
                         std::chrono::steady_clock::now());
    closeGracefully("cluster unavailable");
}

void Session::nameRefused(NameRefusal why, std::string_view detail) {
    loop_.counters().nameRefusal(why);
    // The client is only told "taken"; the reason is for the operator. Repeats from one source
    // are counted, as every refusal is.
    loop_.repeats().note("username refused from", host_, detail, std::chrono::steady_clock::now());
}

void Session::tooManyNames() {
    loop_.repeats().note("too many refused names from", host_, "",
                         std::chrono::steady_clock::now());
    closeGracefully("too many refused names");
}

// ---- Chat -----------------------------------------------------------------------------------

void Session::relay(std::string_view text) {
    // Cut here at the largest record of all, once for every member; flush() cuts again for a
    // member whose peer takes smaller records (message_parts.hpp).
    ++loop_.counters().messagesIn;
    const std::size_t fits = kMaxRecordText - name_.size() - 2;
    std::size_t at = 0;
    do {
        std::size_t take = utf8Cut(text.substr(at), fits);
        std::string line;
        line.reserve(name_.size() + 2 + take);
        line.append(name_).append(": ").append(text.substr(at, take));
        room()->broadcast(std::make_shared<const std::string>(std::move(line)), this,
                          Scope::everywhere);
        at += take;
    } while (at < text.size());
    charge(1, static_cast<double>(text.size()));
}

void Session::charge(double messages, double bytes) {
    auto now = TokenBucket::Clock::now();
    auto wait = std::max(messages_.take(messages, now), bytes_.take(bytes, now));
    if (wait <= TokenBucket::Clock::duration::zero()) {
        return;
    }
    // Over its rate: it is not read again until the debt is paid, so TCP slows it down.
    pump_.pause();
    ++loop_.counters().sendersSlowed;
    loop_.repeats().note("slowed", tag(), "over its rate", now);
    resumeAt_ = now + wait;
    armTimer();
}

void Session::deliver(const SharedText& text) {
    if (state_ != State::chat || dropping_) {
        return;
    }
    std::size_t cost = costOf(text);
    if (overQueueLimit(cost)) {
        dropOverflowing();
        return;
    }
    if (queue_.capacity() == 0) {
        queue_ = loop_.lendQueue();
    }
    queue_.push_back(text);
    queuedBytes_ += cost;
    postFlush();
}

bool Session::overQueueLimit(std::size_t adding) const {
    return queuedBytes_ + adding + pump_.outputBytes() + pump_.kernelUnsent() >
           loop_.limits().queueBytes;
}

void Session::dropOverflowing() {
    if (dropping_) {
        return;
    }
    // It stopped reading. Only it goes, and only after the delivery loop is done.
    dropping_ = true;
    ++loop_.counters().queueDrops;
    releaseQueue();
    asio::post(loop_.io(), [self = shared_from_this()] {
        logLine({"overflow ", self->tag(), ": outgoing queue full"});
        self->abort("outgoing queue full", true);
    });
}

void Session::postFlush() {
    if (flushPosted_ || pump_.writing()) {
        return;
    }
    flushPosted_ = true;
    loop_.flushLater(shared_from_this());
}

void Session::flush() {
    flushPosted_ = false;
    if (state_ != State::chat || pump_.writing()) {
        return;
    }
    // What this member's peer takes in one record, as its handshake settled it.
    const std::size_t limit = pump_.recordText();
    std::size_t encrypted = 0;
    while (head_ < queue_.size() && encrypted < kEncryptPerTurn) {
        SharedText text = std::move(queue_[head_++]);
        queuedBytes_ -= costOf(text);
        std::size_t written = text->size();
        bool ok = written <= limit ? pump_.writeRecord(*text) : writeInParts(*text, limit, written);
        if (!ok) {
            return;
        }
        encrypted += written;
        ++loop_.counters().deliveries;
        loop_.counters().bytesOut += written;
    }
    if (pump_.recordText() < limit) {
        // GnuTLS cut a record shorter than the hello messages showed. Nothing was lost, but the
        // records after its cut went without the sender's name; from now on the cut is ours.
        logLine({"records to ", tag(), " cut at ", std::to_string(pump_.recordText()),
                 " bytes, below the ", std::to_string(limit), " its handshake showed"});
    }
    if (head_ == queue_.size()) {
        releaseQueue();
    } else if (head_ > queue_.size() / 2) {
        queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    pump_.sendOut();
}

bool Session::writeInParts(std::string_view text, std::size_t limit, std::size_t& written) {
    // Each part with the sender's name in front. The first is the head of the text as it is;
    // the others are put together in one buffer, only for a message that needs them.
    std::size_t prefix = senderPrefix(text);
    if (prefix >= limit) {
        prefix = 0;  // cannot happen past the handshake's check, but every part must hold text
    }
    std::string_view name = text.substr(0, prefix);
    std::string_view rest = text.substr(prefix);
    std::size_t take = utf8Cut(rest, limit - prefix);
    if (!pump_.writeRecord(text.substr(0, prefix + take))) {
        return false;
    }
    written = prefix + take;
    rest.remove_prefix(take);
    std::string part;
    part.reserve(limit);
    while (!rest.empty()) {
        take = utf8Cut(rest, limit - prefix);
        part.assign(name).append(rest.substr(0, take));
        if (!pump_.writeRecord(part)) {
            return false;
        }
        written += part.size();
        rest.remove_prefix(take);
    }
    return true;
}

void Session::releaseQueue() {
    loop_.takeBack(queue_);
    head_ = 0;
    queuedBytes_ = 0;
}

// ---- Ending ---------------------------------------------------------------------------------

void Session::leaveAll(std::string_view why) {
    if (left_) {
        return;
    }
    left_ = true;
    auto self = shared_from_this();  // the room's and the server's references go below
    loop_.counters().handshakesEnded += pump_.phase() == TlsPump::Phase::handshake ? 1 : 0;
    bool chatting = state_ == State::chat;
    state_ = State::over;
    dialogue_.abandon();
    if (Room* room = dialogue_.room(); room != nullptr) {
        if (chatting) {
            room->leave(key_);
            // An evicted member's name belongs to someone on another node now.
            room->broadcast(std::make_shared<const std::string>(leftNotice(name_)), this,
                            evicted_ ? Scope::local : Scope::everywhere);
            if (loop_.repeats().allow("left from", host_, kLogBurst,
                                      std::chrono::steady_clock::now())) {
                logLine({"left ", tag(), ": ", why});
            }
        }
        rooms_.leave(room);
    }
    directory_.release(id_);
    server_.forget(id_, source_);
}

void Session::closeGracefully(std::string_view why) {
    auto phase = pump_.phase();
    if (phase == TlsPump::Phase::closing || phase == TlsPump::Phase::closed) {
        return;
    }
    leaveAll(why);
    releaseQueue();
    if (phase == TlsPump::Phase::handshake) {
        finish();
        return;
    }
    timer_.expires_after(kLinger);
    timer_.async_wait([self = shared_from_this()](std::error_code ec) {
        if (!ec && self->pump_.phase() == TlsPump::Phase::closing) {
            self->finish();
        }
    });
    pump_.closeNotify();
}

void Session::abort(std::string_view why, bool reset) {
    if (pump_.phase() == TlsPump::Phase::closed) {
        return;
    }
    leaveAll(why);
    finish(reset);
}

void Session::finish(bool reset) {
    state_ = State::over;
    timer_.cancel();
    pump_.close(reset);
    releaseQueue();
}

void Session::evict(std::string_view why) {
    evicted_ = true;
    logLine({"disconnected ", tag(), " ", escapeForLog(name_), ": ", why});
    closeGracefully(why);
}

void Session::announceLeaving() {
    if (state_ == State::chat && !evicted_) {
        room()->broadcast(std::make_shared<const std::string>(leftNotice(name_)), this,
                          Scope::cluster);
    }
}

void Session::stopNow() {
    if (pump_.phase() == TlsPump::Phase::closed) {
        return;
    }
    left_ = true;  // the server is going: no bookkeeping, no notices
    state_ = State::over;
    dialogue_.abandon();
    timer_.cancel();
    pump_.closeNow();
    releaseQueue();
}

void Session::shedSetUp() {
    closeGracefully("set-up slot given to a newcomer");
}

}  // namespace roomchat::server
