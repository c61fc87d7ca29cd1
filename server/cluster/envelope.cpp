#include "server/cluster/envelope.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <openssl/core_names.h>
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

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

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

EnvelopeSealer::EnvelopeSealer(std::string secret)
    : secret_(std::move(secret)), hkdf_(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr)) {}

EnvelopeSealer::~EnvelopeSealer() = default;

Result<EnvelopeSealer::Key> EnvelopeSealer::keyFor(const std::string& node) {
    if (auto known = keys_.find(node); known != keys_.end()) {
        return known->second;
    }
    if (!hkdf_) {
        return fail("HKDF unavailable: " + takeTlsError("unknown OpenSSL error"));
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
    Key key{};
    if (!ctx || EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) {
        return fail("HKDF: " + takeTlsError("unknown OpenSSL error"));
    }
    if (keys_.size() >= 1024) {
        keys_.clear();
    }
    keys_.emplace(node, key);
    return key;
}

Result<std::string> EnvelopeSealer::seal(const Envelope& e, std::string_view roomTag) {
    if (e.body.size() > kMaxEnvelopeBody) {
        return fail("a body of " + std::to_string(e.body.size()) + " bytes, over the " +
                    std::to_string(kMaxEnvelopeBody) + " a node publishes");
    }
    if (!nodeId(e.node)) {
        return fail("a node id that is not 16 hex digits");
    }
    auto key = keyFor(e.node);
    if (!key) {
        return fail(key.error());
    }
    std::string out = std::string(kMagic) + e.node + ' ' + std::to_string(e.stream) + ' ' +
                      std::to_string(e.seq) + ' ' + std::to_string(e.sentMs) + '\n';
    const std::size_t headerSize = out.size();
    const std::string aad = std::string(roomTag) + out;
    out.resize(headerSize + kEnvelopeNonceBytes + e.body.size() + kEnvelopeTagBytes);
    auto* nonce = reinterpret_cast<unsigned char*>(out.data() + headerSize);
    auto* sealed = nonce + kEnvelopeNonceBytes;
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok =
        RAND_bytes(nonce, static_cast<int>(kEnvelopeNonceBytes)) == 1 && ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), sealed, &n, bytes(e.body), static_cast<int>(e.body.size())) ==
            1 &&
        EVP_EncryptFinal_ex(ctx.get(), sealed + n, &n) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kEnvelopeTagBytes),
                            sealed + e.body.size()) == 1;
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
    const std::string aad = std::string(roomTag) + std::string(header);
    std::string_view nonce = rest.substr(0, kEnvelopeNonceBytes);
    std::string_view body =
        rest.substr(kEnvelopeNonceBytes, rest.size() - kEnvelopeNonceBytes - kEnvelopeTagBytes);
    std::string tag(rest.substr(rest.size() - kEnvelopeTagBytes));
    e->body.resize(body.size());
    auto* plain = reinterpret_cast<unsigned char*>(e->body.data());
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key->data(), bytes(nonce)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, bytes(aad), static_cast<int>(aad.size())) == 1 &&
        EVP_DecryptUpdate(ctx.get(), plain, &n, bytes(body), static_cast<int>(body.size())) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kEnvelopeTagBytes),
                            tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), plain + n, &n) == 1;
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
