// The TLS record pump of one connection: the handshake, whole records read from the socket into
// the server's scratch buffer, records written into one output buffer that leaves in as few
// socket writes as the kernel allows, and the close_notify at the end. What the records mean is
// its owner's business; the pump only reports them.
//
// OpenSSL's auto-retry is off, so one read handles at most one record of any type: a peer that
// sends records without application data (key updates, warning alerts) spends the same turn
// budget as one that chats, and the owner hears of each of them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "result.hpp"
#include "tls.hpp"

namespace roomchat::server {

// The most plain text one TLS record carries.
inline constexpr std::size_t kMaxRecordText = 16384;
// The one read buffer of the server: a record is handled before the next read, so one is enough.
using Scratch = std::array<char, kMaxRecordText>;

class TlsPump {
  public:
    // What the pump tells the connection it serves. Every call comes from inside the pump, on the
    // server's one thread; any of them may close the pump.
    class Owner {
      public:
        // Held by every pending wait, so the connection outlives them.
        virtual std::shared_ptr<void> keepAlive() = 0;
        virtual void onHandshakeDone() = 0;
        virtual void onHandshakeFailed(std::string_view why) = 0;
        // One record of application data.
        virtual void onRecord(std::string_view bytes) = 0;
        // One record without application data (a key update, a warning alert...).
        virtual void onControlRecord() = 0;
        // Nothing more has arrived for now.
        virtual void onQuiet() = 0;
        virtual void onPeerClosed() = 0;
        // The connection failed (lost, or a TLS error): it cannot be closed gracefully.
        virtual void onFailed(std::string_view why) = 0;
        // The kernel took every byte written so far.
        virtual void onSent() = 0;
        // After the close_notify, the peer hung up: the connection can be closed now.
        virtual void onHungUp() = 0;

      protected:
        ~Owner() = default;
    };

    enum class Phase { handshake, open, closing, closed };

    TlsPump(Owner& owner, asio::ip::tcp::socket socket, Scratch& scratch);
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // The TLS object for the socket, ready to accept.
    Status init(SSL_CTX* ctx);
    Phase phase() const { return phase_; }
    int fd() { return socket_.native_handle(); }

    // Reads and handles records until the turn's budget is spent, the socket has nothing more,
    // or the owner pauses or closes it.
    void pump();
    // While paused, nothing is read: TCP slows the peer down.
    void pause() { paused_ = true; }
    bool paused() const { return paused_; }
    void resume();

    // Encrypts one record into the output buffer. False when TLS failed; the owner has then
    // heard onFailed.
    bool writeRecord(std::string_view bytes);
    // Sends the output buffer as far as the socket takes it now; the rest when it is writable.
    void sendOut();
    // The memory of the output buffer, and the bytes the kernel held unsent when a send last
    // would have blocked (0 once the buffer drained): both count against a member's queue.
    std::size_t outputBytes() const { return out_.capacity(); }
    std::size_t kernelUnsent() const { return kernelUnsent_; }
    // A wait for the socket to take more is pending.
    bool writing() const { return writing_; }
    // Key updates the peer may ask for in a minute before that is a protocol error.
    static constexpr double kKeyUpdatesPerMinute = 8;
    bool tooManyKeyUpdates() const { return keyUpdatesOver_; }

    // close_notify, then whatever the peer still sends is read and dropped until it hangs up.
    void closeNotify();
    // close_notify as far as the socket takes it at once, then closed.
    void closeNow();
    // Closed at once. With `reset` the socket ends with a TCP reset, so the kernel frees its
    // buffers now rather than keep trying to deliver them to a peer that does not read.
    void close(bool reset = false);

  private:
    enum class Io { wantRead, peerClosed, failed };

    static void onMessage(int writing, int version, int contentType, const void* bytes,
                          std::size_t length, SSL* ssl, void* arg);
    Io check(int rc);
    void waitReadable();
    void waitWritable();
    void postPump();
    void discard();

    Owner& owner_;
    asio::ip::tcp::socket socket_;
    Scratch& scratch_;
    SslPtr ssl_;
    Phase phase_ = Phase::handshake;
    std::string error_;
    // Encrypted records not yet sent, from sent_ on.
    std::string out_;
    std::size_t sent_ = 0;
    std::size_t kernelUnsent_ = 0;
    // Records without application data received since the handshake, counted as OpenSSL
    // handles them.
    std::uint64_t controlRecords_ = 0;
    double keyUpdateTokens_ = kKeyUpdatesPerMinute;
    std::chrono::steady_clock::time_point keyUpdateCheck_{};
    bool keyUpdatesOver_ = false;
    bool reading_ = false;  // a wait for readability is pending
    bool writing_ = false;  // a wait for writability is pending
    bool pumpPosted_ = false;
    bool paused_ = false;
};

}  // namespace roomchat::server
