#include "server/cluster/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include "shared/tls.hpp"

namespace roomchat::cluster {
namespace {

constexpr std::string_view kMagic = "rc2 ";
constexpr std::string_view kKeyLabel = "roomchat envelope key v1 ";
constexpr std::size_t kNodeIdDigits = 16;

// The causes of a refusal, one fixed text each: the log counts repeats by them.
constexpr const char* kTooLarge = "larger than any node publishes";
constexpr const char* kNotOurs = "not in the sealed envelope format";
constexpr const char* kDoesNotOpen =
    "does not open under the cluster secret (forged, altered, another room's or another "
    "cluster's)";
constexpr const char* kReplayed = "replayed (its sequence is not above the last one seen)";
constexpr const char* kStale = "sealed more than 60 s away from this node's clock";
static_assert(kEnvelopeMaxAge == std::chrono::seconds(60), "kStale names the bound");

struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};

bool number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || text.size() > 20) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool nodeId(std::string_view text) {
    if (text.size() != kNodeIdDigits) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The header's fields, or nothing for a header that is not exactly ours.
std::optional<Envelope> parseHeader(std::string_view header) {
    if (!header.starts_with(kMagic) || !header.ends_with('\n')) {
        return std::nullopt;
    }
    std::string_view rest = header.substr(kMagic.size(), header.size() - kMagic.size() - 1);
    std::string_view fields[4];
    for (std::size_t i = 0; i < 4; ++i) {
        auto space = rest.find(' ');
        if ((space == std::string_view::npos) != (i == 3)) {
            return std::nullopt;
        }
        fields[i] = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
    }
    Envelope e{};
    if (!nodeId(fields[0]) || !number(fields[1], e.stream) || !number(fields[2], e.seq) ||
        !number(fields[3], e.sentMs)) {
        return std::nullopt;
    }
    e.node = std::string(fields[0]);
    return e;
}

const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

void EnvelopeSealer::KdfFree::operator()(EVP_KDF* kdf) const {
    EVP_KDF_free(kdf);
}

void EnvelopeSealer::CipherFree::operator()(EVP_CIPHER_CTX* ctx) const {
    EVP_CIPHER_CTX_free(ctx);
}

void EnvelopeSealer::CipherTypeFree::operator()(EVP_CIPHER* cipher) const {
    EVP_CIPHER_free(cipher);
}

EnvelopeSealer::EnvelopeSealer(std::string secret)
    : secret_(std::move(secret)),
      hkdf_(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr)),
      gcm_(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)) {}

EnvelopeSealer::~EnvelopeSealer() {
    OPENSSL_cleanse(nonces_.data(), nonces_.size());
}

Result<EnvelopeSealer::KeyState*> EnvelopeSealer::keyFor(const std::string& node) {
    if (auto known = keys_.find(node); known != keys_.end()) {
        return &known->second;
    }
    if (!hkdf_ || !gcm_) {
        return fail("HKDF or AES-256-GCM unavailable: " + takeTlsError("unknown OpenSSL error"));
    }
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(hkdf_.get()));
    std::string info = std::string(kKeyLabel) + node;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_.data(), secret_.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 32> key{};
    KeyState state{std::unique_ptr<EVP_CIPHER_CTX, CipherFree>(EVP_CIPHER_CTX_new()),
                   std::unique_ptr<EVP_CIPHER_CTX, CipherFree>(EVP_CIPHER_CTX_new())};
    bool ok =
        ctx && EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) == 1 && state.seal &&
        state.open &&
        EVP_EncryptInit_ex2(state.seal.get(), gcm_.get(), key.data(), nullptr, nullptr) == 1 &&
        EVP_DecryptInit_ex2(state.open.get(), gcm_.get(), key.data(), nullptr, nullptr) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) {
        return fail("HKDF: " + takeTlsError("unknown OpenSSL error"));
    }
    if (keys_.size() >= 1024) {
        keys_.clear();
    }
    return &keys_.emplace(node, std::move(state)).first->second;
}

bool EnvelopeSealer::nextNonce(unsigned char* nonce) {
    if (noncesUsed_ == kNonceBatch) {
        if (RAND_bytes(nonces_.data(), static_cast<int>(nonces_.size())) != 1) {
            return false;
        }
        noncesUsed_ = 0;
    }
    unsigned char* next = nonces_.data() + noncesUsed_ * kEnvelopeNonceBytes;
    std::memcpy(nonce, next, kEnvelopeNonceBytes);
    OPENSSL_cleanse(next, kEnvelopeNonceBytes);  // each nonce is handed out once
    ++noncesUsed_;
    return true;
}

Result<std::string> EnvelopeSealer::seal(const Envelope& e, std::string_view roomTag) {
    return seal(e.node, e.stream, e.seq, e.sentMs, e.body, roomTag);
}

Result<std::string> EnvelopeSealer::seal(const std::string& node, std::uint64_t stream,
                                         std::uint64_t seq, std::uint64_t sentMs,
                                         std::string_view body, std::string_view roomTag) {
    if (body.size() > kMaxEnvelopeBody) {
        return fail("a body of " + std::to_string(body.size()) + " bytes, over the " +
                    std::to_string(kMaxEnvelopeBody) + " a node publishes");
    }
    if (!nodeId(node)) {
        return fail("a node id that is not 16 hex digits");
    }
    auto key = keyFor(node);
    if (!key) {
        return fail(key.error());
    }
    // The header, written in place: "rc2 <node> <stream> <seq> <sent ms>\n".
    char header[kMaxEnvelopeHeader];
    char* at = std::copy(kMagic.begin(), kMagic.end(), header);
    at = std::copy(node.begin(), node.end(), at);
    for (std::uint64_t field : {stream, seq, sentMs}) {
        *at++ = ' ';
        at = std::to_chars(at, header + sizeof header, field).ptr;
    }
    *at++ = '\n';
    const std::size_t headerSize = static_cast<std::size_t>(at - header);
    std::string out;
    out.resize(headerSize + kEnvelopeNonceBytes + body.size() + kEnvelopeTagBytes);
    std::memcpy(out.data(), header, headerSize);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + headerSize);
    auto* sealed = nonce + kEnvelopeNonceBytes;
    EVP_CIPHER_CTX* ctx = (*key)->seal.get();
    int n = 0;
    // The additional data is the room's tag and then the header, given in two parts.
    bool ok = nextNonce(nonce) && EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce, nullptr) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, bytes(roomTag),
                                static_cast<int>(roomTag.size())) == 1 &&
              EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(header),
                                static_cast<int>(headerSize)) == 1 &&
              EVP_EncryptUpdate(ctx, sealed, &n, bytes(body), static_cast<int>(body.size())) == 1 &&
              EVP_EncryptFinal_ex(ctx, sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTagBytes),
                                  sealed + body.size()) == 1;
    if (!ok) {
        return fail("sealing: " + takeTlsError("unknown OpenSSL error"));
    }
    return out;
}

Result<Envelope> EnvelopeSealer::open(std::string_view sealed, std::string_view roomTag) {
    if (sealed.size() > kMaxSealedEnvelope) {
        return fail(kTooLarge);
    }
    auto end = sealed.substr(0, kMaxEnvelopeHeader).find('\n');
    if (end == std::string_view::npos) {
        return fail(kNotOurs);
    }
    std::string_view header = sealed.substr(0, end + 1);
    auto e = parseHeader(header);
    std::string_view rest = sealed.substr(header.size());
    if (!e || rest.size() < kEnvelopeNonceBytes + kEnvelopeTagBytes) {
        return fail(kNotOurs);
    }
    auto key = keyFor(e->node);
    if (!key) {
        return fail(key.error());
    }
    std::string_view nonce = rest.substr(0, kEnvelopeNonceBytes);
    std::string_view body =
        rest.substr(kEnvelopeNonceBytes, rest.size() - kEnvelopeNonceBytes - kEnvelopeTagBytes);
    std::array<unsigned char, kEnvelopeTagBytes> tag{};
    std::memcpy(tag.data(), rest.data() + rest.size() - kEnvelopeTagBytes, tag.size());
    e->body.resize(body.size());
    auto* plain = reinterpret_cast<unsigned char*>(e->body.data());
    EVP_CIPHER_CTX* ctx = (*key)->open.get();
    int n = 0;
    bool ok =
        EVP_DecryptInit_ex2(ctx, nullptr, nullptr, bytes(nonce), nullptr) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, bytes(roomTag), static_cast<int>(roomTag.size())) ==
            1 &&
        EVP_DecryptUpdate(ctx, nullptr, &n, bytes(header), static_cast<int>(header.size())) == 1 &&
        EVP_DecryptUpdate(ctx, plain, &n, bytes(body), static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kEnvelopeTagBytes),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain + n, &n) == 1;
    if (!ok) {
        takeTlsError();  // a forgery is no OpenSSL fault; leave nothing on the queue
        return fail(kDoesNotOpen);
    }
    return std::move(*e);
}

Result<std::uint64_t> ReplayGuard::admit(const Envelope& e,
                                         std::chrono::system_clock::time_point now) {
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    auto sent = std::chrono::milliseconds(
        static_cast<std::int64_t>(std::min<std::uint64_t>(e.sentMs, std::uint64_t{1} << 62)));
    auto apart = sent > nowMs ? sent - nowMs : nowMs - sent;
    if (apart > kEnvelopeMaxAge) {
        return fail(kStale);
    }
    forgetOld(now);
    std::string stream = e.node + "/" + std::to_string(e.stream);
    auto seen = lastSeen_.find(stream);
    if (seen == lastSeen_.end()) {
        if (lastSeen_.size() >= kMaxStreams) {
            lastSeen_.erase(byAge_.front());
            byAge_.pop_front();
        }
        byAge_.push_back(stream);
        lastSeen_.emplace(std::move(stream), Seen{e.seq, now, std::prev(byAge_.end())});
        return std::uint64_t{0};
    }
    if (e.seq <= seen->second.seq) {
        return fail(kReplayed);
    }
    std::uint64_t lost = e.seq - seen->second.seq - 1;
    seen->second.seq = e.seq;
    seen->second.last = now;
    byAge_.splice(byAge_.end(), byAge_, seen->second.age);
    return lost;
}

void ReplayGuard::forgetOld(std::chrono::system_clock::time_point now) {
    while (!byAge_.empty()) {
        auto oldest = lastSeen_.find(byAge_.front());
        if (now - oldest->second.last < kKeepStream) {
            return;
        }
        lastSeen_.erase(oldest);
        byAge_.pop_front();
    }
}

}  // namespace roomchat::cluster
