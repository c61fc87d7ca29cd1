// A chat with the scripted server, seen in a pane as a person sees it (TmuxPane in a terminal,
// ConsolePane in the Windows console): the server sets alice up in a new room and then plays
// the steps given; setUp() answers the set-up questions in the pane. Written once for the
// terminal's tests and the console's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/support/scripted_server.hpp"

namespace testing_support {

// How a pane runs the client: the command line before the server's address, the environment
// additions, the pane's size, and the first question as the pane shows it.
struct ChatPane {
    std::vector<std::string> command;
    std::vector<std::string> env;
    int columns = 80;
    int rows = 24;
    std::string question;
};

template <typename Pane>
struct ScriptedChat {
    ScriptedChat(std::string room, const std::vector<Step>& then, const ChatPane& how)
        : room_(std::move(room)),
          question_(how.question),
          server([&] {
              std::vector<Step> script{steps::handshake(), steps::expect(room_), steps::send("c"),
                                       steps::expect("alice"), steps::send("ok")};
              script.insert(script.end(), then.begin(), then.end());
              return script;
          }()),
          pane(
              [&] {
                  std::vector<std::string> command = how.command;
                  command.push_back(server.address());
                  return command;
              }(),
              how.env, how.columns, how.rows) {}

    // Answers the set-up questions and waits for the chat; false when it did not come.
    bool setUp() {
        if (!pane.started() || !pane.waitForText(question_)) {
            return false;
        }
        pane.keys({"y", "Enter"});
        pane.type(room_);
        pane.keys({"Enter", "alice", "Enter"});
        return pane.waitForText("Now you can write messages");
    }

    // The client's messages after the room ID and the username, once the server is done.
    std::vector<std::string> messages() {
        server.finish();
        auto pieces = server.pieces();
        return pieces.size() < 2 ? pieces
                                 : std::vector<std::string>(pieces.begin() + 2, pieces.end());
    }

  private:
    std::string room_;
    std::string question_;

  public:
    ScriptedServer server;
    Pane pane;
};

}  // namespace testing_support
