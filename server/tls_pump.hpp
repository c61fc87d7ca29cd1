// The TLS record pump of one connection: the handshake, whole records read from the socket into
// the server's scratch buffer, records written into one output buffer that leaves in as few
// socket writes as the kernel allows, and the close_notify at the end. What the records mean is
// its owner's business; the pump only reports them.
//
// GnuTLS serves the session. Each gnutls_record_recv handles one record of any type: a peer that
// sends records without application data (key updates, warning alerts, refused renegotiations)
// spends the same turn budget as one that chats, and the owner hears of each of them.
//
// The socket is read ahead: one recv per readable event into the server's read-ahead buffer,
// from which GnuTLS takes records through a pull function of the pump's own (and writes through a
// push function); a short recv means the socket
// is drained, so the next read waits for the event instead of meeting EAGAIN. Bytes still unread
// when the pump's turn ends are kept by the connection, since the next turn of another connection
// reuses the buffer. Records are encrypted into the server's one output buffer and sent from
// there; only what the socket does not take at once is copied into the connection's own.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "server/gnutls_session.hpp"
#include "shared/result.hpp"
#include "shared/tls.hpp"

namespace roomchat::server {

// The most plain text one TLS record carries.
inline constexpr std::size_t kMaxRecordText = 16384;
// One recv: a whole record of the largest size (header, text and AEAD overhead) and then some.
inline constexpr std::size_t kReadAhead = kMaxRecordText + 1024;

class TlsPump;
struct ServerCredentials;

// The buffers every pump of the server shares. Only one pump works at a time on the server's one
// thread, and none keeps a reference into them once its turn is over.
struct PumpBuffers {
    // One record's plain text, as gnutls_record_recv hands it over.
    std::array<char, kMaxRecordText> plain{};
    // What one recv brought.
    std::array<char, kReadAhead> in{};
    // Records encrypted in this turn and not yet sent, all for `outOwner`.
    std::string out;
    TlsPump* outOwner = nullptr;
};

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

    TlsPump(Owner& owner, asio::ip::tcp::socket socket, PumpBuffers& buffers);
    ~TlsPump();
    TlsPump(const TlsPump&) = delete;
    TlsPump& operator=(const TlsPump&) = delete;

    // The TLS session for the socket, ready to accept, made with these credentials
    // (tls_credentials.hpp), which the pump holds while the session lives.
    Status init(std::shared_ptr<const ServerCredentials> credentials);
    Phase phase() const { return phase_; }
    int fd() { return socket_.native_handle(); }

    // Reads and handles records until the turn's budget is spent, the socket has nothing more,
    // or the owner pauses or closes it.
    void pump();
    // While paused, nothing is read: TCP slows the peer down.
    void pause() { paused_ = true; }
    bool paused() const { return paused_; }
    void resume();

    // The most plain text one record to this peer may carry: kMaxRecordText, or less when the
    // peer asked for smaller records in its ClientHello (record_size_limit, max_fragment_length)
    // and the server's answer granted it. Known once the handshake is done.
    std::size_t recordText() const { return recordText_; }
    // Encrypts the bytes into the output buffer: one record when they fit recordText(), else as
    // many as they need, in order, nothing left out. False when TLS failed; the owner has then
    // heard onFailed.
    bool writeRecord(std::string_view bytes);
    // Sends the output buffer as far as the socket takes it now; the rest when it is writable.
    void sendOut();
    // The memory of the connection's own output and unread input, and the bytes the kernel held
    // unsent when a send last would have blocked (0 once the output drained): all count against
    // a member's queue.
    std::size_t outputBytes() const { return pending_.capacity() + carry_.capacity(); }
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
    enum class Io { done, wantRead, peerClosed, failed };
    // What one read of one record brought: `done` with `got` bytes of application data, or the
    // reason it brought none. `control` when a record without application data was handled.
    struct Read {
        Io io = Io::failed;
        std::size_t got = 0;
        bool control = false;
    };

    // The TLS engine's steps: one call each, at most one record each.
    Io handshakeStep();
    Read readRecord();
    void sendCloseNotify();
    // Bytes the peer sent are taken from in_, then the socket; output goes to the shared buffer.
    std::size_t takeInput(char* data, std::size_t size);
    void appendOutput(const char* data, std::size_t size);
    // A key update from the peer, against the bucket of kKeyUpdatesPerMinute. False when over.
    bool allowKeyUpdate();
    static ssize_t pull(gnutls_transport_ptr_t self, void* data, std::size_t size);
    static ssize_t push(gnutls_transport_ptr_t self, const void* data, std::size_t size);
    static int pullTimeout(gnutls_transport_ptr_t self, unsigned int ms);
    // GnuTLS calls one hook for the handshake's messages: it hands key updates to onKeyUpdate
    // and reads the record sizes asked for and granted.
    static int onHandshakeMessage(gnutls_session_t session, unsigned int type, unsigned int when,
                                  unsigned int incoming, const gnutls_datum_t* message);
    static int onKeyUpdate(gnutls_session_t session, unsigned int type, unsigned int when,
                           unsigned int incoming, const gnutls_datum_t* message);
    // From the server's ServerHello (TLS 1.2) or EncryptedExtensions (TLS 1.3): which of the
    // record sizes that the ClientHello asked for it granted.
    void settleRecordText(const gnutls_datum_t& message, bool tls13);
    // One recv into the read-ahead buffer, when this turn may still read and GnuTLS has taken
    // everything read so far. True when GnuTLS has something new to look at.
    bool readAhead();
    // The end of a turn: unread bytes move out of the shared buffer.
    void keepUnread();
    // The shared output buffer's records move into the connection's own.
    void keepOutput();
    void waitReadable();
    void waitWritable();
    void postPump();
    void discard();

    Owner& owner_;
    asio::ip::tcp::socket socket_;
    PumpBuffers& buffers_;
    // Held while the session lives: see ServerCredentials.
    std::shared_ptr<const ServerCredentials> credentials_;
    GnutlsSessionPtr session_;
    // The pull function found no more input in this call of GnuTLS: a GNUTLS_E_AGAIN then means
    // "read the socket", not "a record without data was handled".
    bool starved_ = false;
    // Key updates the hook has seen: each is a record the owner hears of.
    std::uint64_t keyUpdates_ = 0;
    Phase phase_ = Phase::handshake;
    std::string error_;
    // Received bytes GnuTLS has not taken yet: in the shared buffer during a turn, in carry_
    // between turns.
    std::string_view in_;
    std::string carry_;
    // What ended the input: 0 while open, -1 at the peer's end of stream, else the errno of the
    // failed recv. GnuTLS hears of it once it has taken every byte before it.
    int inEnd_ = 0;
    // Encrypted records the socket did not take at once, from sent_ on; they leave before any
    // newer ones.
    std::string pending_;
    std::size_t sent_ = 0;
    std::size_t kernelUnsent_ = 0;
    // Records without application data received since the handshake, counted as GnuTLS
    // handles them.
    std::uint64_t controlRecords_ = 0;
    double keyUpdateTokens_ = kKeyUpdatesPerMinute;
    std::chrono::steady_clock::time_point keyUpdateCheck_{};
    bool keyUpdatesOver_ = false;
    // What the last ClientHello asked for: its record_size_limit (0 for none) and its
    // max_fragment_length code (0 for none); then what the server granted of it.
    std::uint16_t askedRecordLimit_ = 0;
    std::uint8_t askedFragment_ = 0;
    std::uint16_t recordText_ = kMaxRecordText;
    bool reading_ = false;  // a wait for readability is pending
    bool writing_ = false;  // a wait for writability is pending
    bool pumpPosted_ = false;
    bool paused_ = false;
    bool drained_ = false;  // a recv of this turn came back short: the socket had no more
};

}  // namespace roomchat::server
