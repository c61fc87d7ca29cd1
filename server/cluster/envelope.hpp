// The payload of one publication on a room's channel, sealed so that only the nodes holding the
// cluster secret can read it or make one. Whoever can read or write Redis sees the room's tag
// (the channel's name), which node published (Redis sees the connection anyway), the sequence
// numbers, the time and the size; never the names or the text, and a publication of its own
// making, or one moved from another room, does not open.
//
//   "rc2 <node> <stream> <seq> <sent ms>\n" <nonce: 12 bytes> <AES-256-GCM ciphertext> <tag: 16>
//
// The header stays readable, since a receiver needs the node's id to pick the key, and is
// authenticated with the room's tag as additional data. Each node has its own key,
// HKDF-SHA256(cluster secret, "roomchat envelope key v1 " + node id), so the random 96-bit
// nonces of one key number only one node run's publications, not the whole cluster's over the
// secret's life.
//
// The sender lets a node skip its own publications (it delivered them locally); the stream and
// sequence let a receiver refuse a replay and log what an outage lost; the time bounds how long a
// captured envelope could be replayed to a node that has not seen its stream.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <openssl/types.h>

#include "shared/result.hpp"

namespace roomchat::cluster {

struct Envelope {
    std::string node;      // the publishing node's id: 16 lowercase hex digits
    std::uint64_t stream;  // which run of that node's sequence for the room (restarts get new ones)
    std::uint64_t seq;     // 1, 2, 3... within the stream
    std::uint64_t sentMs;  // the sender's clock when sealed, ms since the Unix epoch
    std::string body;
};

// The largest body a node publishes: a chat message, at most one TLS record (16384 bytes), behind
// the longest username (64 bytes) and ": ". Join and leave notices are shorter.
inline constexpr std::size_t kMaxEnvelopeBody = 16384 + 64 + 2;
// The longest header: "rc2 ", the node id, three numbers of at most 20 digits, spaces, line end.
inline constexpr std::size_t kMaxEnvelopeHeader = 4 + 16 + 3 * 21 + 1;
inline constexpr std::size_t kEnvelopeNonceBytes = 12;
inline constexpr std::size_t kEnvelopeTagBytes = 16;
// Anything larger on a channel was not made by a node: dropped before any work on it.
inline constexpr std::size_t kMaxSealedEnvelope =
    kMaxEnvelopeHeader + kEnvelopeNonceBytes + kMaxEnvelopeBody + kEnvelopeTagBytes;
// An envelope sealed further than this from the receiver's clock, either way, is refused.
inline constexpr std::chrono::seconds kEnvelopeMaxAge{60};

// Seals and opens envelopes under keys derived from the cluster secret. Not thread-safe: one per
// Cluster, used on its loop.
class EnvelopeSealer {
  public:
    explicit EnvelopeSealer(std::string secret);
    ~EnvelopeSealer();
    EnvelopeSealer(const EnvelopeSealer&) = delete;
    EnvelopeSealer& operator=(const EnvelopeSealer&) = delete;

    // roomTag: the room's HMAC tag (RoomKeys::tag). Fails for a body over kMaxEnvelopeBody, a
    // node id that is not 16 hex digits, or when OpenSSL fails.
    Result<std::string> seal(const Envelope& e, std::string_view roomTag);
    // The same from the envelope's parts, the body read where it lies.
    Result<std::string> seal(const std::string& node, std::uint64_t stream, std::uint64_t seq,
                             std::uint64_t sentMs, std::string_view body, std::string_view roomTag);
    // The envelope, if it was sealed by a holder of the secret for this room and was not altered.
    // The failure is a fixed text per cause, fit to count repeats under.
    Result<Envelope> open(std::string_view sealed, std::string_view roomTag);

  private:
    struct CipherFree {
        void operator()(EVP_CIPHER_CTX* ctx) const;
    };
    struct KdfFree {
        void operator()(EVP_KDF* kdf) const;
    };
    struct CipherTypeFree {
        void operator()(EVP_CIPHER* cipher) const;
    };
    // A node's key, set up once in a context for each direction: each envelope then sets only its
    // nonce, instead of fetching the cipher and expanding the key again.
    struct KeyState {
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> seal;
        std::unique_ptr<EVP_CIPHER_CTX, CipherFree> open;
    };
    Result<KeyState*> keyFor(const std::string& node);
    bool nextNonce(unsigned char* nonce);

    std::string secret_;
    std::unique_ptr<EVP_KDF, KdfFree> hkdf_;
    std::unique_ptr<EVP_CIPHER, CipherTypeFree> gcm_;  // AES-256-GCM, fetched once
    // Key states by node id; bounded, then started afresh (a node run's key is derived again).
    std::unordered_map<std::string, KeyState> keys_;
    // Random nonces drawn from OpenSSL's generator a batch at a time: one call per
    // kNonceBatch envelopes rather than one per envelope (each call locks and checks for a fork).
    static constexpr std::size_t kNonceBatch = 256;
    std::array<unsigned char, kNonceBatch * kEnvelopeNonceBytes> nonces_{};
    std::size_t noncesUsed_ = kNonceBatch;
};

// On a receiver: what it has seen of each sender's stream, to refuse replays and stale envelopes
// and to count what was lost. One for the whole node, whatever its rooms do: a room that empties
// and is entered again still refuses what was captured from it before (a sender's stream numbers
// are its own across all rooms, and an envelope opens only in its own room).
class ReplayGuard {
  public:
    // A stream is remembered this long after its last envelope: longer than the kEnvelopeMaxAge
    // within which any copy of it could still be admitted, even from a sender whose clock is
    // that far ahead.
    static constexpr std::chrono::seconds kKeepStream = 3 * kEnvelopeMaxAge;
    // At most this many streams are remembered (some 150 bytes each, so about 10 MB at most);
    // past it the one heard from longest ago is forgotten first. Only holders of the cluster
    // secret make streams (one per room per node run), so a flood of forgeries cannot fill it.
    static constexpr std::size_t kMaxStreams = 65536;

    // How many of the stream's envelopes were lost before this one (0 when none), or why it is
    // refused: its sequence is not above the last one seen in its stream, or it was sealed more
    // than kEnvelopeMaxAge away from `now`.
    Result<std::uint64_t> admit(const Envelope& e, std::chrono::system_clock::time_point now);

    std::size_t streams() const { return lastSeen_.size(); }

  private:
    struct Seen {
        std::uint64_t seq;
        std::chrono::system_clock::time_point last;  // when its last envelope was admitted
        std::list<std::string>::iterator age;        // its place in byAge_
    };
    void forgetOld(std::chrono::system_clock::time_point now);

    std::unordered_map<std::string, Seen> lastSeen_;  // "node/stream" -> what was seen
    std::list<std::string> byAge_;                    // the streams, heard from longest ago first
};

}  // namespace roomchat::cluster
