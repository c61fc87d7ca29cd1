/*
 * Fans a room's text out to its local members and the cluster's publisher, and keeps a room alive
 * by counting entries, so an enter() needs exactly one matching leave().
 */
#include "server/chat_room.hpp"

#include "shared/tls.hpp"

namespace roomchat::server {

std::string joinedNotice(std::string_view name) {
    std::string notice = "* ";
    notice.append(name).append(" joined");
    return notice;
}

std::string leftNotice(std::string_view name) {
    std::string notice = "* ";
    notice.append(name).append(" left");
    return notice;
}

Room::Room(const std::string& id, Publisher* cluster)
    : id_(id), digest_(roomDigest(id)), cluster_(cluster) {}

void Room::broadcast(const SharedText& text, const Member* sender, Scope scope) {
    if (scope != Scope::cluster) {
        for (auto& [key, seat] : members_) {
            // Compared by address, so a null sender leaves nobody out.
            if (seat.member.get() != sender) {
                seat.member->deliver(text);
            }
        }
    }
    // A node alone has no publisher, so Scope::cluster does nothing there.
    if (scope != Scope::local && cluster_ != nullptr) {
        cluster_->publish(id_, *text);
    }
}

Room* Rooms::enter(const std::string& id) {
    // A new ID gets a null entry here, filled just below.
    auto& room = rooms_[id];
    if (!room) {
        room = std::make_unique<Room>(id, cluster_);
    }
    room->enter();
    return room.get();
}

void Rooms::leave(Room* room) {
    // With two inside, the first leave keeps the room (2 to 1); the second destroys it, and
    // pointers from enter() dangle.
    if (room->exit()) {
        rooms_.erase(room->id());
    }
}

Room* Rooms::find(const std::string& id) const {
    auto found = rooms_.find(id);
    return found == rooms_.end() ? nullptr : found->second.get();
}

}  // namespace roomchat::server
