// A connection's set-up after the handshake: the room request (128 bytes, in any number of
// records), then usernames until one is claimed. It judges the records, asks the directory and
// answers; the connection it belongs to sends the replies and does the rest.
//
// A request is answered once it is complete and nothing more has arrived (quiet()). While the
// directory is deciding, a record that arrives is judged as if the reply had not been sent:
// more than 128 bytes before the room reply, or a second username before its reply, is a
// protocol error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/directory.hpp"
#include "server/username_profile.hpp"

namespace roomchat::server {

class Room;
class Rooms;

class SetUpDialogue {
  public:
    class Owner {
      public:
        // Held by every pending directory answer.
        virtual std::shared_ptr<void> keepAlive() = 0;
        // Sends the room or username reply; false when the connection failed meanwhile.
        virtual bool sendReply(std::string_view bytes) = 0;
        // The name is claimed and its "ok" sent: the member chats from now on.
        virtual void named(Username name) = 0;
        virtual void protocolError(std::string_view what) = 0;
        // The directory cannot decide (a cluster without Redis): the connection ends.
        virtual void refuseSetUp(std::string_view why) = 0;
        // A name is about to be answered "taken", for this reason (the broken rule, for an
        // invalid one).
        virtual void nameRefused(NameRefusal why, std::string_view detail) = 0;
        // The member was refused too many names: the connection ends.
        virtual void tooManyNames() = 0;

      protected:
        ~Owner() = default;
    };

    // A name refused this many times on one connection ends it.
    static constexpr unsigned kMaxRefusedNames = 20;
    // A username record longer than this is refused without being kept whole.
    static constexpr std::size_t kNameKeptBytes = 4 * kUsernameMaxBytes + 1;

    // Once the directory lets the connection in, it is inside its room in `rooms` until the
    // owner leaves it there.
    SetUpDialogue(Owner& owner, Directory& directory, Rooms& rooms, std::uint64_t member)
        : owner_(owner), directory_(directory), rooms_(rooms), member_(member) {}

    // One record of application data.
    void record(std::string_view bytes);
    // Nothing more has arrived for now: a complete request is answered.
    void quiet();
    // The connection is going: an answer still on its way is dropped.
    void abandon() { step_ = Step::over; }
    // The room the connection is inside; null before it entered one.
    Room* room() const { return room_; }

  private:
    enum class Step { room, enteringRoom, name, claiming, over };

    void answerRoom();
    void answerName();
    // The name of the pending request held in the room by another member, or by nobody: taken
    // or look-alike by the name shown there.
    void refuseHeldName(const Username& name);
    void refuseName(NameRefusal why, std::string_view detail);

    Owner& owner_;
    Directory& directory_;
    Rooms& rooms_;
    std::uint64_t member_;
    Step step_ = Step::room;
    // The room request as it is collected, then a username record waiting for its judgement.
    std::string pending_;
    bool nameWaiting_ = false;
    unsigned refusedNames_ = 0;
    Room* room_ = nullptr;
};

}  // namespace roomchat::server
