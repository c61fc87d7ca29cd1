/*
 * Keeps the node's members and rooms in two maps that refer to each other, and turns each change
 * into a script request on the link. A member is added locally before Redis hears of it, so the
 * maps are what a refresh sends when Redis has lost its copy. Reply handlers hold a shared
 * reference that keeps the object alive, and return without calling back once the link has
 * stopped. Those that need a member look it up again by id, since a release can come between
 * request and reply.
 */
#include "server/cluster/claims.hpp"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "server/cluster/redis_link.hpp"
#include "server/cluster/room_scripts.hpp"
#include "shared/escape.hpp"
#include "shared/tls.hpp"

namespace roomchat::cluster {

std::shared_ptr<Claims> Claims::create(std::shared_ptr<RedisLink> link,
                                       std::shared_ptr<const ClusterConfig> config,
                                       std::string node) {
    return std::shared_ptr<Claims>(new Claims(std::move(link), std::move(config), std::move(node)));
}

Claims::Claims(std::shared_ptr<RedisLink> link, std::shared_ptr<const ClusterConfig> config,
               std::string node)
    : link_(std::move(link)), config_(std::move(config)), node_(std::move(node)) {}

// The "3" tells EVAL that the next three strings are keys. Whatever a caller appends becomes the
// script's arguments, in that order, so the push_back order must match the script body.
std::vector<std::string> Claims::script(const char* body, const RoomKeys& keys) const {
    return {"EVAL",     std::string(scripts::kPrelude) + body, "3", keys.members, keys.names,
            keys.owners};
}

std::string Claims::ttlArg() const {
    return std::to_string(config_->claimTtl.count());
}

// The member must not be held already: a second add under another room would overwrite its record
// but leave its id in the first room's set. The returned reference stays good until the room is
// erased, even if the map rehashes.
const RoomKeys& Claims::add(const std::string& roomId, MemberId member) {
    auto [it, fresh] = rooms_.try_emplace(roomId);
    Room& room = it->second;
    if (fresh) {
        room.keys = roomKeys(config_->secret, roomId);
        room.digest = roomDigest(roomId);
    }
    room.members.insert(member);
    members_[member] = Member{roomId, node_ + ":" + std::to_string(member), {}, {}};
    return room.keys;
}

void Claims::enter(MemberId member, std::function<void(Result<Entered>)> done) {
    // at() throws for a member that was not added, so add() has to come first.
    const Member& m = members_.at(member);
    auto args = script(scripts::kEnter, rooms_.at(m.roomId).keys);
    args.push_back(m.owner);
    args.push_back(ttlArg());
    auto self = shared_from_this();
    link_->request(std::move(args), [self, done = std::move(done)](Result<RespReply> reply) {
        if (self->link_->stopped()) {
            return;
        }
        if (!reply) {
            done(fail(reply.error()));
            return;
        }
        if (reply->elements.size() != 2) {
            done(fail("unexpected reply to entering: " + reply->describe()));
            return;
        }
        // A negative count is raised to 0 before the cast, which would otherwise turn -1 into a
        // huge size.
        done(Entered{reply->elements[0].integer == 1,
                     static_cast<std::size_t>(std::max(0LL, reply->elements[1].integer))});
    });
}

void Claims::claim(MemberId member, const std::string& canonicalKey, const std::string& display,
                   std::function<void(Result<Claim>)> done) {
    auto it = members_.find(member);
    if (it == members_.end()) {
        done(fail("member " + std::to_string(member) + " has not entered a room"));
        return;
    }
    std::string tag = nameTag(config_->secret, canonicalKey);
    auto args = script(scripts::kClaim, rooms_.at(it->second.roomId).keys);
    args.push_back(it->second.owner);
    args.push_back(tag);
    args.push_back(ttlArg());
    auto self = shared_from_this();
    link_->request(std::move(args),
                   [self, member, tag, display, done = std::move(done)](Result<RespReply> reply) {
                       if (self->link_->stopped()) {
                           return;
                       }
                       if (!reply) {
                           done(fail(reply.error()));
                           return;
                       }
                       bool won = reply->integer == 1;
                       // The member may have been released while the claim was under way; then
                       // nothing is recorded, but the caller still gets Redis's answer.
                       auto m = self->members_.find(member);
                       if (won && m != self->members_.end()) {
                           m->second.nameTag = tag;
                           m->second.display = display;
                       }
                       done(won ? Claim::won : Claim::taken);
                   });
}

std::optional<std::string> Claims::release(MemberId member, std::function<void()> done) {
    auto it = members_.find(member);
    if (it == members_.end()) {
        if (done) {
            // Posted rather than called, so the callback does not run inside release().
            asio::post(link_->executor(), std::move(done));
        }
        return std::nullopt;
    }
    auto roomIt = rooms_.find(it->second.roomId);
    Room& room = roomIt->second;
    if (link_->up()) {
        auto args = script(scripts::kRelease, room.keys);
        args.push_back(it->second.owner);
        auto self = shared_from_this();
        // A failed reply still runs `done`, so a caller waiting for its releases is not left
        // hanging.
        link_->request(std::move(args), [self, done = std::move(done)](Result<RespReply> reply) {
            if (self->link_->stopped()) {
                return;
            }
            if (!reply) {
                self->link_->refused("releasing a member", reply.error());
            }
            if (done) {
                done();
            }
        });
    } else if (done) {
        asio::post(link_->executor(), std::move(done));
    }
    room.members.erase(member);
    members_.erase(it);
    if (!room.members.empty()) {
        return std::nullopt;
    }
    // Copied first, because erasing the room destroys the key.
    std::string emptied = roomIt->first;
    rooms_.erase(roomIt);
    return emptied;
}

// With no rooms nothing is sent and `each` does not run.
void Claims::refreshAll(std::function<void(bool)> each) {
    for (const auto& entry : rooms_) {
        refresh(entry.second, each);
    }
}

void Claims::refresh(const Room& room, std::function<void(bool)> done) {
    auto args = script(scripts::kRefresh, room.keys);
    args.push_back(ttlArg());
    // Owner and tag go in pairs after the TTL, so two members make five arguments. A member
    // without a name sends an empty tag, which keeps the pairs aligned.
    for (MemberId id : room.members) {
        const Member& m = members_.at(id);
        args.push_back(m.owner);
        args.push_back(m.nameTag);
    }
    auto self = shared_from_this();
    link_->request(std::move(args), [self, done = std::move(done)](Result<RespReply> reply) {
        if (self->link_->stopped()) {
            return;
        }
        if (reply) {
            for (const auto& owner : reply->elements) {
                self->conflicted(owner.text);
            }
        } else {
            self->link_->refused("refreshing claims", reply.error());
        }
        // Runs after the conflicts are handled, so a caller counting these answers proceeds only
        // once they are reported.
        done(reply.ok());
    });
}

void Claims::conflicted(const std::string& ownerText) {
    // Splits at the last colon: for node "ab12", "ab12:7" gives member 7, while "cd34:7" belongs
    // to another node and is ignored.
    auto colon = ownerText.rfind(':');
    if (colon == std::string::npos || ownerText.compare(0, colon, node_) != 0) {
        return;
    }
    MemberId id = std::strtoull(ownerText.c_str() + colon + 1, nullptr, 10);
    auto it = members_.find(id);
    if (it == members_.end() || it->second.nameTag.empty()) {
        return;
    }
    clusterLog(*config_, "name conflict: member " + std::to_string(id) + " (" +
                             escapeForLog(it->second.display) + ") in room " +
                             rooms_.at(it->second.roomId).digest +
                             " lost its name to a claim on another node while Redis was away; "
                             "disconnect it");
    // Cleared so that later refreshes no longer send the lost name and a repeated report of this
    // member stops at the check above.
    it->second.nameTag.clear();
    ++conflicts_;
    if (conflictHandler_) {
        // Comes last, since the handler may release the member and so invalidate `it`.
        conflictHandler_(id);
    }
}

void Claims::clear() {
    conflictHandler_ = nullptr;
    members_.clear();
    rooms_.clear();
}

}  // namespace roomchat::cluster
