// Redis key names derived from secrets: HMAC-SHA256 under the cluster secret, in lowercase hex.
// Room IDs and usernames never reach Redis; a room's keys and channel are named by the HMAC of its
// ID, so whoever reads Redis cannot enter the room, and all nodes sharing the secret agree on the
// names.
#pragma once

#include <string>
#include <string_view>

namespace roomchat::cluster {

// 64 lowercase hex digits.
std::string hmacSha256Hex(std::string_view key, std::string_view data);

// The names of one room's Redis keys and channel. All carry the room tag in braces, so on a Redis
// Cluster they hash to one slot and a script may touch them together.
struct RoomKeys {
    std::string tag;      // HMAC(secret, roomId)
    std::string members;  // sorted set: owner -> expiry (ms, Redis clock), every entered member
    std::string names;    // hash: name tag -> owner
    std::string owners;   // hash: owner -> name tag
    std::string channel;  // pub/sub channel of the room's messages and notices
};

RoomKeys roomKeys(std::string_view secret, std::string_view roomId);

// The key every node writes its key check to, and the check: HMAC(secret, a fixed label). Nodes
// with one secret write one value; a node whose value differs from the one in Redis holds
// another secret, and the label's version changes whenever the meaning of keys or envelopes
// does, so nodes of different generations refuse each other too.
inline constexpr const char* kKeyCheckKey = "roomchat:keycheck";
std::string keyCheckValue(std::string_view secret);

// The tag of a username in a room's name hash: HMAC(secret, "name4:" + canonical key). The
// prefix names the generation of the canonical key: it changes whenever the key's form does.
std::string nameTag(std::string_view secret, std::string_view canonicalKey);

}  // namespace roomchat::cluster
