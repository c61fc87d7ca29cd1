#include "directory.hpp"

#include "chat_room.hpp"
#include "cluster.hpp"

namespace roomchat::server {

void LocalDirectory::enterRoom(const std::string& roomId, std::uint64_t,
                               std::function<void(Result<RoomEntry>)> done) {
    const Room* room = rooms_.find(roomId);
    done(RoomEntry{room == nullptr, room == nullptr ? 0 : room->named()});
}

void LocalDirectory::claimName(std::uint64_t, const Username&,
                               std::function<void(Result<NameClaim>)> done) {
    done(NameClaim::won);  // the set-up has checked the room itself
}

Status ClusterDirectory::available() const {
    if (!cluster_.up()) {
        return fail("Redis unavailable");
    }
    return success();
}

void ClusterDirectory::enterRoom(const std::string& roomId, std::uint64_t member,
                                 std::function<void(Result<RoomEntry>)> done) {
    cluster_.enterRoom(roomId, member, [done = std::move(done)](Result<cluster::Entered> entered) {
        if (!entered) {
            done(fail(entered.error()));
            return;
        }
        done(RoomEntry{entered->created, entered->claimedMembers});
    });
}

void ClusterDirectory::claimName(std::uint64_t member, const Username& name,
                                 std::function<void(Result<NameClaim>)> done) {
    cluster_.claimName(member, name.key, name.shown,
                       [done = std::move(done)](Result<cluster::Claim> claim) {
                           if (!claim) {
                               done(fail(claim.error()));
                               return;
                           }
                           done(*claim == cluster::Claim::won ? NameClaim::won : NameClaim::taken);
                       });
}

void ClusterDirectory::release(std::uint64_t member) {
    cluster_.release(member);
}

}  // namespace roomchat::server
