/*
 * Computes a room's digest once, at construction, and hands each member the same shared text,
 * skipping the sender by pointer comparison.
 */
#include "room.hpp"

#include "server_log.hpp"
#include "session.hpp"
#include "tls.hpp"

namespace roomchat::server {

Room::Room(const std::string& id) : id_(id), digest_(roomDigest(id)) {}

void Room::deliver(const SharedText& text, const Session* sender) {
    for (auto& [key, member] : members_) {
        if (member != sender) {
            member->deliver(text);
        }
    }
}

}  // namespace roomchat::server
