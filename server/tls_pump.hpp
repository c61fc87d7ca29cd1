// The TLS record pump of one connection: the handshake, whole records read from the socket into
// the server's scratch buffer, records written into one output buffer that leaves in as few
// socket writes as the kernel allows, and the close_notify at the end. What the records mean is
// its owner's business; the pump only reports them.
//
// GnuTLS serves the session. The pull function hands each call of GnuTLS at most one record
// (its 5-byte header, then its body) and then says EAGAIN, so each gnutls_handshake and
// gnutls_record_recv handles one record of any type: a peer that sends records without
// application data (handshake fragments, key updates, empty records, warning alerts, refused
// renegotiations) spends the same turn budget as one that chats, and the owner hears of each of
// them, from the first record of the handshake on.
//
// The pull function also counts what GnuTLS takes, since GnuTLS gathers the fragments of a
// handshake message up to the length the message declares (up to 16 MiB) before it judges it:
// the handshake may take kHandshakeInputBytes in kHandshakeInputRecords, and after it the records
// without application data in a row may come to kQuietInputBytes.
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
#include "server/tls_alerts.hpp"
#include "shared/result.hpp"
#include "shared/tls.hpp"

namespace roomchat::server {

// The most plain text one TLS record carries.
inline constexpr std::size_t kMaxRecordText = 16384;
// One recv: a whole record of the largest size (header, text and AEAD overhead) and then some.
inline constexpr std::size_t kReadAhead = kMaxRecordText + 1024;
// What a connection may hand GnuTLS before its handshake is done, headers included. A real
// client's whole handshake input, a HelloRetryRequest round and post-quantum key shares included
// (X25519MLKEM768 adds 1,216 bytes), is a few KiB in under 10 records; the server asks for no
// client certificate.
inline constexpr std::size_t kHandshakeInputBytes = 32 * 1024;
inline constexpr std::size_t kHandshakeInputRecords = 64;
// After the handshake, the input in a row that yields no application data: a key update is a
// 27-byte record, a close_notify at most 31 bytes. It bounds what a post-handshake message makes
// GnuTLS gather, whatever length it declares. GnuTLS refuses application data between the
// fragments of a handshake message, so a record of data starts the count anew, as does a whole
// key update (each of which the key update bucket counts).
inline constexpr std::size_t kQuietInputBytes = 4 * 1024;
// After close_notify, what the peer may still send before the connection closes without waiting
// for it to hang up: more than a peer that stopped sending has in flight, while one that floods
// on is not read at full speed for the whole wait.
inline constexpr std::size_t kDiscardBytes = 64 * 1024;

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
        // One record without application data (a handshake record, a key update, an empty
        // record, a warning alert...). When the peer's records without data went over a bound,
        // overrun() says which.
        virtual void onControlRecord() = 0;
        // Nothing more has arrived for now.
        virtual void onQuiet() = 0;
        virtual void onPeerClosed() = 0;
        // The connection was lost, or could not be written: it cannot be closed gracefully.
        virtual void onFailed(std::string_view why) = 0;
        // Past the handshake, the peer broke TLS (`why`) and was sent the alert that says so,
        // or ended the connection with a fatal alert of its own (TlsErrorKind::peerAlert).
        // It cannot be closed gracefully.
        virtual void onTlsError(TlsErrorKind kind, std::string_view why) = 0;
        // The kernel took every byte written so far.
        virtual void onSent() = 0;
        // After the close_notify, the peer hung up, or sent more than kDiscardBytes: the
        // connection can be closed now.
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
    // Why the peer's records without data are over a bound ("too many key updates"), or empty.
    std::string_view overrun() const { return overrun_; }

    // close_notify, then whatever the peer still sends is read and dropped until it hangs up
    // (kDiscardBytes at most).
    void closeNotify();
    // close_notify as far as the socket takes it at once, then closed.
    void closeNow();
    // Closed at once. With `reset` the socket ends with a TCP reset, so the kernel frees its
    // buffers now rather than keep trying to deliver them to a peer that does not read.
    void close(bool reset = false);

  private:
    enum class Io { done, wantRead, peerClosed, failed };
    // What one read of one record brought: `done` with `got` bytes of application data, or the
    // reason it brought none. `control` when a record without application data was handled;
    // `tlsError` when `failed` is the peer's breach of TLS (errorKind_ says which).
    struct Read {
        Io io = Io::failed;
        std::size_t got = 0;
        bool control = false;
        bool tlsError = false;
    };

    // What GnuTLS has taken from the peer, record by record, as the pull function hands it over.
    struct Intake {
        std::array<unsigned char, 5> header{};
        std::size_t headerHave = 0;
        std::size_t bodyLeft = 0;    // of the record whose header is whole
        std::size_t recordSize = 0;  // of that record, header included
        std::size_t records = 0;     // records whose header was handed over
        std::size_t bytes = 0;
        // In the current call of GnuTLS: the bytes handed over, and whether it took a whole
        // record (and gets no more), the last one of `lastSize` bytes.
        std::size_t callBytes = 0;
        bool callRecord = false;
        std::size_t lastSize = 0;
        // In the handshake, a record that reads as a plain-text alert (type 21, 2 bytes):
        // its level and description as they pass.
        bool plainAlert = false;
        std::array<unsigned char, 2> alert{};
        std::size_t alertHave = 0;
    };

    // The TLS engine's steps: one call each, at most one record each.
    Io handshakeStep();
    Read readRecord();
    void sendCloseNotify();
    // A fatal error of GnuTLS's: error_, errorKind_ and the alert to the peer. False when the
    // connection was simply lost.
    bool tlsFailure(int rc);
    // After a TLS error: what is queued and the alert after it, as far as the socket takes them
    // at once, then the end of output; unread input is dropped, so the close does not reset the
    // connection before the alert arrives.
    void endOnError();
    // The output, as far as the socket takes it at once.
    void sendOnce();
    // Sets up the intake for one call of GnuTLS.
    void beginCall();
    // Bytes the peer sent, from in_, as far as the current record goes; 0 when there is none at
    // hand or the call must not take more (held()).
    std::size_t takeInput(unsigned char* data, std::size_t size);
    bool held() const;
    void recordHeader();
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
    Intake intake_;
    // Why the input is over a budget, as a constant text: the handshake's (the pull function
    // then holds the rest back), or that of records without data (overrun()).
    std::string_view over_;
    std::string_view overrun_;
    // Records without application data in a row since the handshake, in bytes.
    std::size_t quietBytes_ = 0;
    // Dropped after the close_notify.
    std::size_t discarded_ = 0;
    // Key updates the hook has seen: each is a record the owner hears of.
    std::uint64_t keyUpdates_ = 0;
    Phase phase_ = Phase::handshake;
    std::string error_;
    TlsErrorKind errorKind_ = TlsErrorKind::otherAlert;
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
