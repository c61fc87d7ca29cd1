// One connection, from the TLS handshake through the set-up to the chat, in the shape of Asio's
// chat server: a member of a room with an outgoing queue drained by its record pump.
//
// The session keeps no buffer while idle. Its pump waits for the socket to become readable and
// then reads whole records into the loop's one scratch buffer; GnuTLS frees its own record
// buffers once a record is handled. Outgoing messages are shared texts; each turn of
// the loop encrypts what is queued into one output buffer, one record per message (or per part
// of one, for a peer that takes smaller records: message_parts.hpp), and sends it with one write.
//
// It knows the server only through Session::Host, which admitted it and counts it; everything
// else it works with (the loop's commons, the rooms, the directory) it is given. Everything runs
// on the server's one event loop, so nothing here is locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "server/chat_room.hpp"
#include "server/descriptor_count.hpp"
#include "server/directory.hpp"
#include "server/loop_commons.hpp"
#include "server/setup_dialogue.hpp"
#include "server/tls_pump.hpp"
#include "server/token_bucket.hpp"
#include "shared/result.hpp"

namespace roomchat::server {

class Session final : public Member,
                      public Flushable,
                      public std::enable_shared_from_this<Session>,
                      private TlsPump::Owner,
                      private SetUpDialogue::Owner {
  public:
    // What the session tells the server that admitted it. Every call comes from inside the
    // session, on the loop's thread.
    class Host {
      public:
        // The name is claimed: the connection's set-up is over.
        virtual void setUpDone(std::uint64_t id, const std::string& source) = 0;
        // The set-up ended by its timeout, before the connection is forgotten: a strike against
        // the source.
        virtual void setUpTimedOut(const std::string& source) = 0;
        // The connection has left its room and is going; nothing refers to it any more.
        virtual void forget(std::uint64_t id, const std::string& source) = 0;

      protected:
        ~Host() = default;
    };

    // What a session works with besides its socket. All of it outlives every session.
    struct Ties {
        Host& server;
        LoopCommons& loop;
        Rooms& rooms;
        Directory& directory;
    };

    Session(const Ties& ties, asio::ip::tcp::socket socket, std::uint64_t id, std::string source,
            std::string host);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A session for an accepted socket, with its TLS object ready to accept. `source` is the
    // admission's key of the peer, `host` that source as the log shows it (sourceText).
    static Result<std::shared_ptr<Session>> create(
        const Ties& ties, std::shared_ptr<const ServerCredentials> credentials,
        asio::ip::tcp::socket socket, std::uint64_t id, std::string source, std::string host);
    std::uint64_t id() const { return id_; }

    void start();
    // Queues a message for this member; a member over its queue limit is dropped.
    void deliver(const SharedText& text) override;
    // Encrypts what is queued, up to one turn's worth, and sends it (LoopCommons::flushLater).
    void flush() override;
    // The server is stopping: close_notify as far as the socket takes it at once, then close.
    void stopNow();
    // Another node holds this member's name now: it goes, with a log line, and its leaving is not
    // announced to the other nodes, where the name is someone else's.
    void evict(std::string_view why);
    // A newcomer from a lighter source took this connection's set-up slot: close_notify.
    void shedSetUp();
    // The server is stopping: the members on the other nodes hear that this one left.
    void announceLeaving();

  private:
    enum class State { setUp, chat, over };

    // The record pump's events.
    std::shared_ptr<void> keepAlive() override { return shared_from_this(); }
    void onHandshakeDone() override;
    void onHandshakeFailed(std::string_view why) override;
    void onRecord(std::string_view bytes) override;
    void onControlRecord() override;
    void onQuiet() override;
    void onPeerClosed() override { closeGracefully("closed by the peer"); }
    void onFailed(std::string_view why) override { abort(why); }
    void onTlsError(TlsErrorKind kind, std::string_view why) override;
    void onSent() override;
    void onHungUp() override { finish(); }

    // The set-up's requests.
    bool sendReply(std::string_view bytes) override;
    void named(Username name) override;
    void protocolError(std::string_view what) override;
    void refuseSetUp(std::string_view why) override;
    void nameRefused(NameRefusal why, std::string_view detail) override;
    void tooManyNames() override;

    void relay(std::string_view text);
    // A queued text longer than the peer's records, as several records each with the sender's
    // name; `written` counts their bytes. False when TLS failed.
    bool writeInParts(std::string_view text, std::size_t limit, std::size_t& written);
    // Charges the sender's rate; over it, reading pauses until the debt is paid.
    void charge(double messages, double bytes);
    // The timer waits for the first of the deadline and the end of a pause; at it, the
    // connection's handshake or set-up times out, or its reading resumes.
    void armTimer();
    void onTimer();
    void postFlush();
    // Queued, encrypted and kernel-held bytes over the queue limit: the member is dropped.
    bool overQueueLimit(std::size_t adding) const;
    void dropOverflowing();

    void closeGracefully(std::string_view why);
    // Closed at once; with `reset` by a TCP reset, which frees the kernel's buffers now.
    void abort(std::string_view why, bool reset = false);
    void leaveAll(std::string_view why);
    void finish(bool reset = false);
    void releaseQueue();
    std::string tag() const { return "#" + std::to_string(id_); }
    // The room entered in the set-up; never null in the chat.
    Room* room() const { return dialogue_.room(); }

    Host& server_;
    LoopCommons& loop_;
    [[no_unique_address]] CountedDescriptor socketCounted_;  // the pump's socket
    Rooms& rooms_;
    Directory& directory_;
    TlsPump pump_;
    SetUpDialogue dialogue_;
    // One timer: the deadline of the handshake, then of the set-up, and a sender's pause,
    // whichever ends first; then the wait for the peer after close_notify.
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point resumeAt_{};
    std::uint64_t id_;
    std::string source_;  // the admission key
    std::string host_;    // the source as text, for the log
    State state_ = State::setUp;
    bool left_ = false;
    bool evicted_ = false;
    std::string name_;
    std::string key_;

    // Messages not yet encrypted, from head_ on; their cost is counted in queuedBytes_.
    std::vector<SharedText> queue_;
    std::size_t head_ = 0;
    std::size_t queuedBytes_ = 0;
    bool flushPosted_ = false;
    bool dropping_ = false;
    // Messages, and records without data from the first record of the handshake on.
    TokenBucket messages_;
    TokenBucket bytes_;
};

}  // namespace roomchat::server
