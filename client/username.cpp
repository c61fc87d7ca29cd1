/*
 * Runs the username step as one loop: prompt, read a word, send it, read the verdict, and go round
 * again while the name is refused. Failing input, a failed write and a failed read of the reply
 * each leave the loop with the text that was printed.
 */
#include "client/username.hpp"

#include "client/protocol.hpp"

namespace roomchat {

Result<std::string> claimUsername(Connection& connection, ByteSource& input) {
    print("Now let's setup your username\n");
    bool hinted = false;
    for (;;) {
        ask(input, "Enter your new username: ");
        auto name = readWord(input);
        if (!name) {
            print(join({"Error while reading CMDIN: ", name.error(), "\n"}));
            return fail(name.error());
        }
        print("Checking that this username avaliable on server\n");
        if (auto sent = sendUsernameRequest(connection, *name); !sent) {
            print(join({"Error while checking username (writing): ", sent.error(), "\n"}));
            return fail(sent.error());
        }
        // Each name sent is matched by one read before the next goes out; without framing, a reply
        // left unread would be taken for the answer to a later name.
        auto reply = readUsernameReply(connection);
        if (!reply) {
            print(join({"Error while reading response from server: ", reply.error(), "\n"}));
            hintWhenServerEndedSetUp(reply.failure());
            return fail(reply.error());
        }
        if (*reply == UsernameReply::claimed) {
            print(join({"Success! Claimed username ", *name, "\n"}));
            // The move comes after the last print that needs the name.
            return std::move(*name);
        }
        print(join({"Username ", *name, " does already claimed, try another one\n"}));
        if (!hinted) {
            // The reply says only "taken"; the server refuses for more reasons than that, and
            // logs which. Once a run is enough.
            printError(
                "roomchat: hint: the server refused the name: it may be taken, too long, or look "
                "like a name that is already in the room\n");
            hinted = true;
        }
    }
}

}  // namespace roomchat
