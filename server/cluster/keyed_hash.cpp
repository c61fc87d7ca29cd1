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
    // v3 since the name tags took the prefix "name4:": a node of the previous generation would
    // claim the same name under another tag, so the two refuse each other.
    return hmacSha256Hex(secret, "roomchat key check v3");
}

std::string nameTag(std::string_view secret, std::string_view canonicalKey) {
    // "name4:" since the canonical key changed its form (last, the skeleton taken first, of the
    // name as typed): a node computing the old key and one computing the new never meet on one
    // tag, so neither can hold a name the other misjudges.
    std::string data = "name4:";
    data.append(canonicalKey);
    return hmacSha256Hex(secret, data);
}

}  // namespace roomchat::cluster
