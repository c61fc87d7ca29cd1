// One connection, from the TLS handshake through the room request and the username to the
// chat, in the shape of Asio's chat server: a read handler that posts the next read, and an
// outgoing queue drained by a write handler.
//
// The session keeps no buffer while idle. It waits for the socket to become readable and then
// reads whole records into the server's one scratch buffer; OpenSSL frees its own buffers
// between records (SSL_MODE_RELEASE_BUFFERS). Outgoing messages are shared texts; each turn of
// the loop encrypts what is queued into one output buffer, one record per message, and sends
// it with one write.
//
// Everything runs on the server's one event loop, so nothing here is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "result.hpp"
#include "room.hpp"
#include "tls.hpp"
#include "token_bucket.hpp"
#include "username_profile.hpp"

namespace roomchat::server {

class ChatServer;

struct Limits {
    std::chrono::seconds handshakeTime{10};
    std::chrono::seconds setupTime{600};
    std::size_t queueBytes = 1 << 20;
    double rate = 20;
    double rateBytes = 65536;
    // A name refused this many times on one connection ends it.
    unsigned maxRefusedNames = 20;
};

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(ChatServer& server, asio::ip::tcp::socket socket, std::uint64_t id, std::string source,
            std::string host);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A session for an accepted socket, with its TLS object ready to accept.
    static Result<std::shared_ptr<Session>> create(ChatServer& server, SSL_CTX* ctx,
                                                   asio::ip::tcp::socket socket, std::uint64_t id,
                                                   std::string source, std::string host);
    std::uint64_t id() const { return id_; }

    void start();
    // Queues a message for this member; a member over its queue limit is dropped.
    void deliver(const SharedText& text);
    // The server is stopping: close_notify as far as the socket takes it at once, then close.
    void stopNow();
    // Another node holds this member's name now: it goes, with a log line, and its leaving is not
    // announced to the other nodes, where the name is someone else's.
    void evict(std::string_view why);
    // The server is stopping: the members on the other nodes hear that this one left.
    void announceLeaving();

  private:
    enum class State { handshake, room, name, chat, closing, closed };
    enum class Io { wantRead, peerClosed, failed };

    void pump();
    void waitReadable();
    void waitWritable();
    void postPump();
    void postFlush();
    void flush();
    void sendOut();
    Io check(int rc);
    bool writeRecord(std::string_view bytes);

    void onHandshakeDone();
    void onRecord(std::string_view record);
    void onQuiet();
    void answerRoom();
    void answerName();
    void refuseName();
    void acceptName(Username admitted);
    void refuseSetUp(std::string_view why);
    void relay(std::string_view text);
    void protocolError(std::string_view what);

    void closeGracefully(std::string_view why);
    void abort(std::string_view why);
    void leaveAll(std::string_view why);
    void discard();
    void finish();
    void releaseQueue();
    std::string tag() const { return "#" + std::to_string(id_); }
    bool settingUp() const {
        return state_ == State::handshake || state_ == State::room || state_ == State::name;
    }

    ChatServer& server_;
    asio::ip::tcp::socket socket_;
    SslPtr ssl_;
    // One deadline at a time: the handshake, then the set-up, then a sender's pause, then the
    // wait for the peer after close_notify.
    asio::steady_timer timer_;
    std::uint64_t id_;
    std::string source_;  // the admission key
    std::string host_;    // the peer's address as text, for the log
    State state_ = State::handshake;
    bool left_ = false;

    // Set-up: the room request as it is collected (at most 128 bytes), then a username record
    // waiting for its judgement. Empty once chatting.
    std::string setup_;
    bool nameWaiting_ = false;
    unsigned refusedNames_ = 0;
    Room* room_ = nullptr;
    std::string name_;
    std::string key_;
    // Cluster mode: a request to Redis for this set-up step is in flight; the step is answered
    // when it returns, and records that arrive meanwhile are judged as before the reply.
    bool awaiting_ = false;
    bool inCluster_ = false;  // entered through the cluster: released there when it leaves
    bool evicted_ = false;

    // Messages not yet encrypted, from head_ on; their cost is counted in queuedBytes_.
    std::vector<SharedText> queue_;
    std::size_t head_ = 0;
    std::size_t queuedBytes_ = 0;
    // Encrypted records not yet sent, from sent_ on.
    std::string out_;
    std::size_t sent_ = 0;

    bool reading_ = false;  // a wait for readability is pending
    bool writing_ = false;  // a wait for writability is pending
    bool pumpPosted_ = false;
    bool flushPosted_ = false;
    bool paused_ = false;  // over its rate: reads wait for the timer
    bool dropping_ = false;
    TokenBucket messages_;
    TokenBucket bytes_;
    std::string error_;
};

}  // namespace roomchat::server
