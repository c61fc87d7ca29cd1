/*
 * Carries one connection as a chain of asynchronous steps up to greet(), after which a read loop,
 * a write loop and a timer keep re-arming themselves until fail() stops them. A command's bytes go
 * into outgoing_ and its entry into pending_ in the same step, so replies are matched to requests
 * by order alone. Received bytes pass readInPlace() first, and what it leaves goes through the
 * parser in received(). The asynchronous handlers hold a shared_ptr to the connection, so it
 * outlives its operations, and they check closed_ before acting, since one may still complete
 * after the close.
 */
#include "server/cluster/resp_connection.hpp"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "shared/escape.hpp"
#include "shared/tls.hpp"

namespace roomchat::cluster {
namespace {

// Also the smallest maxElements under which readInPlace() may take a push without the parser.
constexpr std::size_t kPushElements = 3;

// The confirmation of a SUBSCRIBE is an array of three as well; its first text differs, so it
// still answers its request. The size is tested before elements[0] is touched, which an empty
// array lacks.
bool isPush(const RespReply& r) {
    return r.kind == RespReply::Kind::array && r.elements.size() == kPushElements &&
           r.elements[0].kind == RespReply::Kind::string && r.elements[0].text == "message";
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>> redisTlsContext(const std::string& caFile) {
    SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
    if (raw == nullptr) {
        return fail("TLS context for Redis: " + takeTlsError("unknown OpenSSL error"));
    }
    // Owned by the Asio context from here on, which frees it.
    auto context = std::make_shared<asio::ssl::context>(raw);
    if (auto defaults = useClientDefaults(raw); !defaults) {
        return fail("TLS context for Redis: " + defaults.error());
    }
    if (!caFile.empty()) {
        if (SSL_CTX_load_verify_locations(raw, caFile.c_str(), nullptr) != 1) {
            return fail("TLS context for Redis: cannot read the CA file " + caFile + ": " +
                        takeTlsError("unknown OpenSSL error"));
        }
    } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
        return fail("TLS context for Redis: " + takeTlsError("unknown OpenSSL error"));
    }
    return context;
}

std::shared_ptr<RespConnection> RespConnection::create(Executor executor,
                                                       std::shared_ptr<asio::ssl::context> tls,
                                                       RespLimits limits) {
    // The constructor is private, out of make_shared's reach. The object must be owned by a
    // shared_ptr before connect(), which calls shared_from_this().
    return std::shared_ptr<RespConnection>(new RespConnection(executor, std::move(tls), limits));
}

RespConnection::RespConnection(Executor executor, std::shared_ptr<asio::ssl::context> tls,
                               RespLimits limits)
    : executor_(executor),
      tlsContext_(std::move(tls)),
      limits_(limits),
      resolver_(executor),
      timer_(executor),
      parser_(limits.reply) {
    // Exactly one of the two streams is built, and it stays for the connection's life; whether
    // tls_ is set is what the other methods test to choose.
    if (tlsContext_) {
        tls_.emplace(executor, *tlsContext_);
    } else {
        plain_.emplace(executor);
    }
}

// The TCP socket beneath either stream, for connecting, options and closing. Data goes through
// withStream() instead, or it would bypass the encryption.
asio::ip::tcp::socket& RespConnection::socket() {
    return tls_ ? tls_->next_layer() : *plain_;
}

// The two streams have different types, so f must be generic: it is compiled for both, and one is
// picked at run time.
template <class F>
void RespConnection::withStream(F&& f) {
    if (tls_) {
        f(*tls_);
    } else {
        f(*plain_);
    }
}

void RespConnection::connect(RespEndpoint endpoint, std::function<void(Status)> done) {
    endpoint_ = std::move(endpoint);
    connectDone_ = std::move(done);
    auto self = shared_from_this();
    // One deadline for all the steps, since ready_ is set only when the greeting is answered.
    // watch() later reuses the same timer, which cancels this wait.
    timer_.expires_after(limits_.connectTimeout);
    timer_.async_wait([self](asio::error_code ec) {
        // A wait that had already expired when the timer was re-armed still arrives without an
        // error; ready_ keeps it from failing a connection just established.
        if (!ec && !self->closed_ && !self->ready_) {
            self->fail(
                "no answer within " + std::to_string(self->limits_.connectTimeout.count()) + " ms",
                true);
        }
    });
    resolver_.async_resolve(
        endpoint_.host, endpoint_.port,
        [self](asio::error_code ec, const asio::ip::tcp::resolver::results_type& results) {
            if (self->closed_) {
                return;
            }
            if (ec) {
                self->fail("cannot resolve " + self->endpoint_.host + ": " + ec.message(), true);
                return;
            }
            for (const auto& entry : results) {
                // Only the list for resolved() is capped; async_connect below still gets every
                // address and tries them in turn.
                if (self->resolved_.size() == kMaxResolved) {
                    break;
                }
                self->resolved_.push_back(entry.endpoint());
            }
            asio::async_connect(
                self->socket(), results,
                [self](asio::error_code e, const asio::ip::tcp::endpoint&) { self->connected(e); });
        });
}

void RespConnection::connected(asio::error_code ec) {
    if (closed_) {
        return;
    }
    if (ec) {
        fail("cannot connect: " + ec.message(), true);
        return;
    }
    asio::error_code ignored;
    // Small commands leave without waiting for earlier data to be acknowledged. A failure here
    // costs only latency, so it is ignored.
    socket().set_option(asio::ip::tcp::no_delay(true), ignored);
    if (!tls_) {
        greet();
        return;
    }
    // Has to come before the handshake, during which the name is checked against the certificate.
    if (auto named = verifyPeerName(tls_->native_handle(), endpoint_.host); !named) {
        fail("TLS set-up: " + named.error(), true);
        return;
    }
    auto self = shared_from_this();
    tls_->async_handshake(asio::ssl::stream_base::client,
                          [self](asio::error_code e) { self->handshaken(e); });
}

void RespConnection::handshaken(asio::error_code ec) {
    if (closed_) {
        return;
    }
    if (ec) {
        // A refused certificate is named by its reason; Asio's text alone says only that.
        long verify = SSL_get_verify_result(tls_->native_handle());
        // X509_V_OK here means that the handshake failed for another reason, such as a peer that
        // hung up, and then Asio's text is the useful one.
        fail(verify != X509_V_OK ? "TLS handshake: certificate verify failed: " +
                                       std::string(X509_verify_cert_error_string(verify))
                                 : "TLS handshake: " + ec.message(),
             true);
        return;
    }
    greet();
}

void RespConnection::greet() {
    // Starts the read loop, once per connection; from here received() starts each following read.
    // Two reads at a time would write over each other in readBuffer_.
    readMore();
    std::vector<std::string> hello = endpoint_.password.empty()
                                         ? std::vector<std::string>{"PING"}
                                         : std::vector<std::string>{"AUTH", endpoint_.password};
    auto self = shared_from_this();
    request(std::move(hello), [self](Result<RespReply> reply) {
        // fail() answers this request too, besides connectDone_, so after a close there is nothing
        // left to report here.
        if (self->closed_) {
            return;
        }
        // A Redis that wants a password answers a bare PING with an error, so a missing password
        // ends here just as a wrong one does.
        if (!reply) {
            self->fail("Redis refused us: " + reply.error(), true);
            return;
        }
        self->ready_ = true;
        // Emptied before it is called, so that a later loss goes to the down handler and not to
        // connect()'s caller. A moved-from std::function has no specified state, hence the
        // explicit nullptr.
        auto done = std::move(self->connectDone_);
        self->connectDone_ = nullptr;
        self->watch();
        if (done) {
            done(success());
        }
    });
}

// Queues a command, or refuses it whole: nothing is added to outgoing_ or pending_ unless both
// have room.
void RespConnection::request(std::vector<std::string> args, ReplyHandler done) {
    std::string command = closed_ ? std::string() : formatCommand(args);
    std::string refusal;
    if (closed_) {
        // Reaching maxOutgoingBytes exactly is allowed. Bytes already in writing_ are not counted,
        // so with the default of 16 MiB up to 32 MiB may be held at once.
        refusal = "Redis connection closed";
    } else if (pending_.size() >= limits_.maxPendingRequests ||
               outgoing_.size() + command.size() > limits_.maxOutgoingBytes) {
        refusal = "Redis request queue full";
    }
    if (!refusal.empty()) {
        asio::post(executor_, [done = std::move(done), refusal] { done(roomchat::fail(refusal)); });
        return;
    }
    outgoing_ += command;
    // The clock starts when the command is queued, so time spent waiting behind an earlier write
    // counts towards replyTimeout.
    pending_.push_back(Pending{std::move(done), std::chrono::steady_clock::now()});
    writeMore();
}

void RespConnection::send(std::initializer_list<std::string_view> args) {
    if (closed_) {
        return;  // its loss is the down handler's to report
    }
    // The size is computed without formatting, so a refused command costs no allocation for its
    // bytes.
    if (pending_.size() >= limits_.maxPendingRequests ||
        outgoing_.size() + commandSize(args) > limits_.maxOutgoingBytes) {
        if (onRefused_) {
            // Copied, not moved, because later refusals need the handler again.
            asio::post(executor_, [refused = onRefused_] { refused("Redis request queue full"); });
        }
        return;
    }
    appendCommand(outgoing_, args);
    // The empty entry still holds the command's place in line; without it, its reply would be
    // given to the next request.
    pending_.push_back(Pending{nullptr, std::chrono::steady_clock::now()});
    writeMore();
}

void RespConnection::onRefused(RefusalHandler handler) {
    onRefused_ = std::move(handler);
}

// The first request goes at once (a publication is not held behind the local deliveries of the
// same round); those made while its write is in flight gather, and leave together in the next.
void RespConnection::writeMore() {
    // One write at a time: the bytes of two overlapping writes to a stream could interleave.
    if (writeInFlight_ || outgoing_.empty() || closed_) {
        return;
    }
    // The buffer in flight must neither change nor move until the write completes, so new commands
    // go to the other string. Swapping lets both keep their capacity.
    writing_.swap(outgoing_);
    outgoing_.clear();
    writeInFlight_ = true;
    auto self = shared_from_this();
    withStream([&](auto& stream) {
        asio::async_write(stream, asio::buffer(writing_), [self](asio::error_code ec, std::size_t) {
            self->writeInFlight_ = false;
            if (self->closed_) {
                return;
            }
            if (ec) {
                self->fail("Redis write: " + ec.message(), true);
                return;
            }
            self->writing_.clear();
            // Sends what gathered meanwhile; with outgoing_ empty the loop rests until the next
            // request.
            self->writeMore();
        });
    });
}

void RespConnection::readMore() {
    auto self = shared_from_this();
    withStream([&](auto& stream) {
        // Reads behind the kept bytes: with 100 kept, up to 16284 more fit. readInPlace() never
        // keeps a full buffer, as a read into no space would complete at once and gain nothing.
        stream.async_read_some(asio::buffer(readBuffer_.data() + kept_, readBuffer_.size() - kept_),
                               [self](asio::error_code ec, std::size_t bytes) {
                                   if (self->closed_) {
                                       return;
                                   }
                                   if (ec) {
                                       self->fail(ec == asio::error::eof
                                                      ? "Redis closed the connection"
                                                      : "Redis read: " + ec.message(),
                                                  true);
                                       return;
                                   }
                                   self->received(bytes);
                               });
    });
}

// The pushes and integer replies at the front of `data`, while the parser holds no reply in
// progress; false when a callback closed us. The start of one whose end has not arrived is kept
// at the start of the buffer if it fits there whole.
bool RespConnection::readInPlace(std::string_view& data) {
    const RespBounds& bounds = limits_.reply;
    // Bounds too tight for a push leave it to the parser, which enforces them.
    const bool withinBounds = bounds.maxElements >= kPushElements && bounds.maxDepth >= 1;
    // Once the parser holds the start of a reply, the bytes here are its continuation, and a '*'
    // or ':' in front may be mere content.
    while (!data.empty() && parser_.pendingBytes() == 0) {
        RespScan scan;
        const bool push = data.front() == '*' && onMessage_ && withinBounds;
        if (push) {
            scan = scanMessagePush(data);
        } else if (data.front() == ':' && !pending_.empty() && !pending_.front().done) {
            scan = scanInteger(data);  // a PUBLISH answered: nothing more to do with it
        }
        // A complete reply over maxBytes is not taken here, so that the parser refuses it as it
        // would any other.
        if (scan.outcome == RespScan::Outcome::found && scan.size <= bounds.maxBytes) {
            if (push) {
                // Both views point into readBuffer_ and hold only during the call; a handler that
                // needs the texts longer must copy them.
                onMessage_(scan.channel, scan.payload);
            } else {
                pending_.pop_front();
            }
            data.remove_prefix(scan.size);
            if (closed_) {
                return false;
            }
            continue;
        }
        // Kept only if the whole can fit: the known size, or one byte more than is here while it
        // is unknown. With 300 bytes received, a size of 20000 exceeds the 16384 of the buffer and
        // goes to the parser, while an unknown size needs 301 and is kept.
        if (scan.outcome == RespScan::Outcome::partial &&
            std::max(scan.size, data.size() + 1) <= std::min(readBuffer_.size(), bounds.maxBytes)) {
            // Source and destination may overlap, which memcpy does not allow. Emptying data then
            // tells received() that nothing is left for the parser.
            std::memmove(readBuffer_.data(), data.data(), data.size());
            kept_ = data.size();
            data = {};
        }
        break;
    }
    return true;
}

void RespConnection::received(std::size_t bytes) {
    // The kept bytes and the new ones are adjacent, so the reply is scanned again from its start.
    std::string_view data(readBuffer_.data(), kept_ + bytes);
    kept_ = 0;
    if (!readInPlace(data)) {
        return;
    }
    if (data.empty()) {
        readMore();
        return;
    }
    if (auto fed = parser_.feed(data); !fed) {
        fail(fed.error(), true);
        return;
    }
    for (;;) {
        auto next = parser_.next();
        if (!next) {
            fail(next.error(), true);
            return;
        }
        if (!next->has_value()) {
            break;
        }
        RespReply reply = std::move(**next);
        // Tested before pending_, because a push answers no request and must not use up an entry.
        if (onMessage_ && isPush(reply)) {
            onMessage_(reply.elements[1].text, reply.elements[2].text);
        } else if (pending_.empty()) {
            // Replies carry no identifier; one too many means the order can no longer be relied
            // on, so the connection ends.
            fail("unexpected reply from Redis: " + reply.describe(), true);
            return;
        } else {
            auto done = std::move(pending_.front().done);
            // Removed before the callback runs, since that may queue requests or close the
            // connection, and both change pending_.
            pending_.pop_front();
            if (!done) {
                if (reply.isError() && onRefused_) {
                    onRefused_(escapeForLog(reply.text));
                }
            } else if (reply.isError()) {
                done(roomchat::fail(escapeForLog(reply.text)));
            } else {
                done(std::move(reply));
            }
        }
        if (closed_) {
            return;  // a callback closed us
        }
    }
    readMore();
}

void RespConnection::watch() {
    // Checked at a quarter of the reply timeout: a silent Redis is noticed at most a quarter late.
    auto self = shared_from_this();
    // With the default of 5000 ms this looks every 1250 ms, so a missing reply is reported after
    // 5000 to about 6250 ms.
    timer_.expires_after(limits_.replyTimeout / 4);
    timer_.async_wait([self](asio::error_code ec) {
        if (ec || self->closed_) {
            return;
        }
        // Entries are added in time order, so the front is the oldest and the only one to test. An
        // idle connection has none and does not time out.
        if (!self->pending_.empty() &&
            std::chrono::steady_clock::now() - self->pending_.front().sent >
                self->limits_.replyTimeout) {
            self->fail("no reply from Redis within " +
                           std::to_string(self->limits_.replyTimeout.count()) + " ms",
                       true);
            return;
        }
        self->watch();
    });
}

void RespConnection::subscriberMode(PushHandler onMessage) {
    onMessage_ = std::move(onMessage);
}

void RespConnection::onDown(DownHandler handler) {
    onDown_ = std::move(handler);
}

void RespConnection::close() {
    // A connect() still under way does get this failure through its own callback; only the down
    // notice is withheld.
    fail("Redis connection closed", false);
}

// The single way a connection ends. The first call decides the reason, and later ones return at
// once, so errors from the cancelled operations are not reported again.
void RespConnection::fail(const std::string& why, bool notify) {
    if (closed_) {
        return;
    }
    closed_ = true;
    asio::error_code ignored;
    timer_.cancel();
    resolver_.cancel();
    // The socket may not be open yet, so errors from both calls mean nothing here.
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    // Posted, never run here: the caller of close() may be inside one of these callbacks.
    for (auto& p : pending_) {
        if (p.done) {
            asio::post(executor_, [done = std::move(p.done), why] { done(roomchat::fail(why)); });
        }
    }
    pending_.clear();
    outgoing_.clear();
    kept_ = 0;
    onMessage_ = nullptr;
    onRefused_ = nullptr;
    // Still set means the greeting was never answered: the loss is then the result of connect(),
    // and the down handler is not told.
    if (connectDone_) {
        asio::post(executor_, [done = std::move(connectDone_), why] { done(roomchat::fail(why)); });
        connectDone_ = nullptr;
    } else if (notify && onDown_) {
        asio::post(executor_, [down = std::move(onDown_), why] { down(why); });
    }
    onDown_ = nullptr;
}

}  // namespace roomchat::cluster
