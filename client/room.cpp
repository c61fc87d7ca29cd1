/*
 * Settles which room the client enters and reports each step to the user. chooseRoom drives it in
 * a fixed order: it asks the question, gets an ID either from askRoomId or from generateRoomID,
 * sends the request, then waits for the one reply. Each failure is printed where it is detected
 * and then handed up, so callers need not print it again.
 */
#include "client/room.hpp"

#include <array>

#include <openssl/err.h>
#include <openssl/rand.h>

#include "client/protocol.hpp"
#include "client/terminal.hpp"

namespace roomchat {

std::optional<char> roomSymbolForByte(unsigned char byte) {
    // 256 % 62 is 8, so bytes 0 to 247 cover the alphabet exactly four times. Byte 247 gives index
    // 61, '9'; byte 248 would start a fifth, partial round and is refused.
    constexpr unsigned kAccepted = 256 - 256 % kRoomAlphabet.size();  // 248
    if (byte >= kAccepted) {
        return std::nullopt;
    }
    return kRoomAlphabet[byte % kRoomAlphabet.size()];
}

Result<std::string> generateRoomID(const RandomBytes& random) {
    std::string id;
    id.reserve(kRoomIdLength);
    std::array<unsigned char, 64> bytes{};
    // One batch of 64 bytes cannot fill 128 symbols, so at least two are drawn, and more when
    // bytes are refused.
    while (id.size() < kRoomIdLength) {
        if (auto filled = random(bytes.data(), bytes.size()); !filled) {
            return fail(filled.error());
        }
        for (unsigned char byte : bytes) {
            // The size check stops the rest of the last batch from making the ID too long.
            if (auto symbol = roomSymbolForByte(byte); symbol && id.size() < kRoomIdLength) {
                id.push_back(*symbol);
            }
        }
    }
    return id;
}

Result<std::string> generateRoomID() {
    return generateRoomID([](unsigned char* buffer, std::size_t size) -> Status {
        if (RAND_bytes(buffer, static_cast<int>(size)) != 1) {
            return fail(takeTlsError("random generator failed"));
        }
        return success();
    });
}

namespace {

Status readFailed(const std::string& error) {
    print(join({"Error while reading CMDIN: ", error, "\n"}));
    return fail(error);
}

// The known-room path: asks until the typed ID has the right length.
Result<std::string> askRoomId(ByteSource& input) {
    // Only the length is checked, in bytes, not whether the symbols belong to the alphabet. The
    // loop ends with a fitting word or a failed read.
    for (;;) {
        ask(input, "Enter your room id: ");
        auto word = readWord(input);
        if (!word) {
            return fail(readFailed(word.error()).error());
        }
        if (word->size() == kRoomIdLength) {
            print("Right length\n");
            return std::move(*word);
        }
        print("Incorrect length; protocol means room id with 128 symbols\n");
        if (inTerminal()) {
            // The line above does not say how far off the typed ID was (a paste cut short?).
            printError(join({"roomchat: the room ID typed has ", std::to_string(word->size()),
                             " bytes, not ", std::to_string(kRoomIdLength), "\n"}));
        }
    }
}

}  // namespace

Status chooseRoom(Connection& connection, ByteSource& input) {
    ask(input, "Do you know your room? (y/N): ");
    auto answer = readWord(input);
    if (!answer) {
        return readFailed(answer.error());
    }
    // A placeholder failure; both branches below replace it.
    Result<std::string> roomId = fail("");
    // Only the first byte counts and case matters: "yes" asks for an ID, "Y" generates one.
    // front() needs a non-empty word.
    if (answer->front() == 'y') {
        roomId = askRoomId(input);
    } else {
        print("Generating new room ID...\n");
        roomId = generateRoomID();
        if (!roomId) {
            print(join({"Error while generating room ID: ", roomId.error(), "\n"}));
        }
    }
    // Already printed by askRoomId or just above, so it is only passed on.
    if (!roomId) {
        return fail(roomId.error());
    }

    print(join({"Connecting to room ", *roomId, "\n"}));
    if (auto sent = sendRoomRequest(connection, *roomId); !sent) {
        print(join({"Error while connecting to room (transfering packet): ", sent.error(), "\n"}));
        return sent;
    }
    auto reply = readRoomReply(connection);
    if (!reply) {
        print(join({"Error while waiting response from the server: ", reply.error()}));
        hintWhenServerEndedSetUp(reply.failure());
        return fail(reply.error());
    }
    switch (reply->kind) {
        case RoomReplyKind::created:
            print("This room wasn't exist, created new\n");
            return success();
        case RoomReplyKind::joined:
            print("Joined existing room ");
            if (reply->userCount) {
                print(join({"(members online: ", std::to_string(*reply->userCount), ")\n"}));
            } else {
                // The room is joined even without a readable count, so this still succeeds; the
                // leading line feed ends the unfinished "Joined" line.
                print(join({"\nError while parsing userCount, proceeding without it: ",
                            reply->userCountError, "\n"}));
            }
            return success();
        case RoomReplyKind::malformed:
            break;
    }
    print("Got malformed response from the server\n");
    return fail("malformed room reply");
}

}  // namespace roomchat
