#include "server/cluster/keyed_hash.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "shared/hex.hpp"

namespace roomchat::cluster {

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest, &size);
    return hexEncode(digest, size);
}

RoomKeys roomKeys(std::string_view secret, std::string_view roomId) {
    RoomKeys keys;
    keys.tag = hmacSha256Hex(secret, roomId);
    const std::string base = "roomchat:{" + keys.tag + "}:";
    keys.members = base + "members";
    keys.names = base + "names";
    keys.owners = base + "owners";
    keys.channel = base + "channel";
    return keys;
}

std::string keyCheckValue(std::string_view secret) {
    return hmacSha256Hex(secret, "roomchat key check v2");
}

std::string nameTag(std::string_view secret, std::string_view canonicalKey) {
    // "name3:" since the canonical key changed its form (last, the skeleton taken to a fixpoint): a
    // node computing the old key and one computing the new never meet on one tag, so neither can
    // hold a name the other misjudges.
    std::string data = "name3:";
    data.append(canonicalKey);
    return hmacSha256Hex(secret, data);
}

}  // namespace roomchat::cluster
