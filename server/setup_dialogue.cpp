/*
 * Takes a client from its first bytes to a claimed username: a full room ID gets a room reply,
 * then names are tried until one is claimed. record() only checks and stores what arrives; quiet()
 * starts the answer. While the directory works, step_ holds a waiting value in which further input
 * is a protocol error, and the callback goes on only if step_ is unchanged. Success ends in
 * named(), after which the session sends records to the chat instead.
 */
#include "server/setup_dialogue.hpp"

#include "server/chat_room.hpp"
#include "shared/wire.hpp"

namespace roomchat::server {

void SetUpDialogue::record(std::string_view bytes) {
    switch (step_) {
        case Step::room:
            // Any 128 bytes name a room, so they are not judged; only their number is.
            if (pending_.size() + bytes.size() > kRoomIdLength) {
                // With 100 bytes held, 28 more complete the ID, while 29 end the connection.
                owner_.protocolError("more than 128 bytes before the room reply");
                return;
            }
            pending_.append(bytes);
            return;
        case Step::enteringRoom:
            // pending_ still holds the ID that answerRoom()'s callback enters the room with, so
            // nothing may be added to it.
            owner_.protocolError("more than 128 bytes before the room reply");
            return;
        case Step::name:
            if (nameWaiting_) {
                owner_.protocolError("a second username before the reply");
                return;
            }
            // The flag, not the text, marks a name as waiting, so an empty one would be answered
            // too.
            nameWaiting_ = true;
            pending_.assign(bytes.substr(0, kNameKeptBytes));
            return;
        case Step::claiming:
            owner_.protocolError("a second username before the reply");
            return;
        case Step::over:
            return;
    }
}

void SetUpDialogue::quiet() {
    if (step_ == Step::room && pending_.size() == kRoomIdLength) {
        answerRoom();
    } else if (step_ == Step::name && nameWaiting_) {
        answerName();
    }
}

void SetUpDialogue::answerRoom() {
    if (auto available = directory_.available(); !available) {
        owner_.refuseSetUp(available.error());
        return;
    }
    // Set before the call, so an answer given at once already finds the step it expects. The
    // callback's keep holds the session, and this dialogue with it, until then.
    step_ = Step::enteringRoom;
    directory_.enterRoom(
        pending_, member_, [this, keep = owner_.keepAlive()](Result<RoomEntry> entry) {
            if (step_ != Step::enteringRoom) {
                return;  // gone meanwhile; its leaving released it
            }
            if (!entry) {
                owner_.refuseSetUp(entry.error());
                return;
            }
            room_ = rooms_.enter(pending_);
            std::string().swap(pending_);
            step_ = Step::name;
            auto kind = entry->created ? RoomReplyKind::created : RoomReplyKind::joined;
            owner_.sendReply(
                encodeRoomReply(kind, static_cast<std::int64_t>(entry->claimedMembers)));
        });
}

void SetUpDialogue::answerName() {
    nameWaiting_ = false;
    auto admitted = admitUsername(pending_);
    std::string().swap(pending_);
    if (!admitted) {
        refuseName(NameRefusal::invalid, "invalid: " + admitted.error());
        return;
    }
    if (room_->taken(admitted->key)) {
        refuseHeldName(*admitted);
        return;
    }
    if (auto available = directory_.available(); !available) {
        owner_.refuseSetUp(available.error());
        return;
    }
    step_ = Step::claiming;
    directory_.claimName(
        member_, *admitted,
        [this, keep = owner_.keepAlive(), name = *admitted](Result<NameClaim> claim) mutable {
            if (step_ != Step::claiming) {
                return;
            }
            if (!claim) {
                owner_.refuseSetUp(claim.error());
                return;
            }
            step_ = Step::name;
            // Checked again, since another member may have taken the name in this room while the
            // claim was under way.
            if (room_->taken(name.key)) {
                refuseHeldName(name);
                return;
            }
            if (*claim == NameClaim::taken) {
                // Held on another node: Redis keeps only the key's hash, so a look-alike there
                // cannot be told from the very name.
                refuseName(NameRefusal::taken, "held on another node");
                return;
            }
            // The reply is written before named() joins the room, so no chat message can precede
            // it.
            if (!owner_.sendReply(encodeUsernameReply(UsernameReply::claimed))) {
                return;
            }
            step_ = Step::over;
            owner_.named(std::move(name));
        });
}

void SetUpDialogue::refuseHeldName(const Username& name) {
    const std::string* holder = room_->holder(name.key);
    // The same key under another spelling is a look-alike; the client gets the same reply either
    // way.
    if (holder != nullptr && *holder != name.shown) {
        refuseName(NameRefusal::lookAlike, "looks like a name in the room");
    } else {
        refuseName(NameRefusal::taken, "held in the room");
    }
}

void SetUpDialogue::refuseName(NameRefusal why, std::string_view detail) {
    owner_.nameRefused(why, detail);
    if (!owner_.sendReply(encodeUsernameReply(UsernameReply::taken))) {
        return;
    }
    // Counted after the reply, so the last name allowed still gets its answer before the session
    // closes.
    if (++refusedNames_ >= kMaxRefusedNames) {
        owner_.tooManyNames();
    }
}

}  // namespace roomchat::server
