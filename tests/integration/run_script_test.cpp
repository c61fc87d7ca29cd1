// scripts/run as people use it: several terminals share the local server that the first one
// started, the server lives until the last of them ends, and the local server's address is
// trusted without SSL_CERT_FILE. The script takes the programs of this build and keeps its files
// in a folder of the test's own, so it installs, builds and meets nothing else.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"
#include "tests/support/client_process.hpp"

using namespace testing_support;

namespace {

const std::string kReady = "Now you can write messages\n\n";

class StateFolder {
  public:
    StateFolder() {
        std::string pattern = std::filesystem::temp_directory_path() / "roomchat-run-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~StateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string read(const std::string& name) const {
        std::ifstream in(path_ + "/" + name);
        std::string text;
        std::getline(in, text);
        return text;
    }

  private:
    std::string path_;
};

// One terminal's scripts/run.
class Terminal {
  public:
    Terminal(const StateFolder& state, std::vector<std::string> args = {})
        : process_(
              "/bin/bash", withScript(std::move(args)),
              {"ROOMCHAT_RUN_PROGRAMS=" ROOMCHAT_BUILD_DIR, "ROOMCHAT_RUN_STATE=" + state.path()}) {
    }
    bool sees(const std::string& text) { return process_.waitForOutput(text); }
    std::string output() const { return process_.outputSoFar(); }
    void type(const std::string& line) { process_.write(line + "\n"); }
    Outcome end() { return process_.finish(); }
    void kill() { ::kill(process_.pid(), SIGKILL); }

  private:
    static std::vector<std::string> withScript(std::vector<std::string> args) {
        args.insert(args.begin(), ROOMCHAT_SOURCE_DIR "/scripts/run");
        return args;
    }
    ChildProcess process_;
};

// A process the test can wait for without being its parent.
class Watched {
  public:
    explicit Watched(int pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    bool valid() const { return static_cast<bool>(fd_); }
    bool endsWithin(int milliseconds) const {
        pollfd p{fd_.get(), POLLIN, 0};
        return ::poll(&p, 1, milliseconds) == 1;
    }

  private:
    roomchat::UniqueFd fd_;
};

std::string announced(const std::string& output, const std::string& lead) {
    std::smatch m;
    std::regex_search(output, m, std::regex(lead + "localhost:(\\d+) "));
    return m.empty() ? "" : m[1].str();
}

int serverPid(const StateFolder& state) {
    const std::string pid = state.read("local-server.pid");
    return std::regex_match(pid, std::regex("\\d{1,9}")) ? std::stoi(pid) : -1;
}

TEST(RunScript, TerminalsShareTheLocalServerUntilTheLastEnds) {
    StateFolder state;
    ASSERT_FALSE(state.path().empty());

    Terminal alice(state);
    ASSERT_TRUE(alice.sees("Do you know your room? (y/N): ")) << alice.output();
    const std::string port = announced(alice.output(), "^Local chat server on ");
    ASSERT_FALSE(port.empty()) << alice.output();
    EXPECT_TRUE(alice.output().starts_with(
        "Local chat server on localhost:" + port + " (log: " + state.path() +
        "/local-server.log); it stops when the last scripts/run that uses it ends.\n"
        "Join it from another terminal with scripts/run, or with:\n"
        "  SSL_CERT_FILE=" +
        state.path() +
        "/local-pki/ca.pem " ROOMCHAT_BUILD_DIR "/client/roomchat localhost:" + port +
        "\n\nSystem arguments specified, using first argument as address: localhost:" + port +
        "\n"))
        << alice.output();
    EXPECT_EQ(state.read("local-server.port"), port);
    Watched server(serverPid(state));
    ASSERT_TRUE(server.valid());
    alice.type("n alice");
    ASSERT_TRUE(alice.sees(kReady)) << alice.output();
    std::smatch found;
    const std::string aliceOutput = alice.output();
    ASSERT_TRUE(std::regex_search(aliceOutput, found, std::regex("Connecting to room (\\w{128})")));
    const std::string room = found[1].str();

    // A second terminal joins the same server, and the same room on it.
    Terminal bob(state);
    ASSERT_TRUE(bob.sees("Do you know your room? (y/N): ")) << bob.output();
    EXPECT_EQ(
        announced(bob.output(), "^Joining the local chat server of an earlier scripts/run on "),
        port)
        << bob.output();
    bob.type("y " + room + " bob");
    ASSERT_TRUE(bob.sees("Joined existing room (members online: 1)\n")) << bob.output();
    ASSERT_TRUE(bob.sees(kReady)) << bob.output();
    ASSERT_TRUE(alice.sees("Roommate: * bob joined\n")) << alice.output();

    // The first one ends; the server stays for the second. The server's address given to the
    // script is trusted through the local CA, and such a run counts as a user too: the server
    // stays for it when the second one ends.
    EXPECT_EQ(alice.end().exitCode, 0);
    Terminal carol(state, {"localhost:" + port});
    carol.type("y " + room + " carol");
    ASSERT_TRUE(carol.sees("Joined existing room (members online: 1)\n")) << carol.output();
    ASSERT_TRUE(carol.sees(kReady)) << carol.output();
    EXPECT_EQ(bob.end().exitCode, 0);
    Terminal dave(state, {"127.0.0.1:" + port});
    dave.type("y " + room + " dave");
    ASSERT_TRUE(dave.sees("Joined existing room (members online: 1)\n")) << dave.output();
    ASSERT_TRUE(dave.sees(kReady)) << dave.output();
    EXPECT_FALSE(server.endsWithin(0));

    // Once the last one has ended, the server stops.
    EXPECT_EQ(carol.end().exitCode, 0);
    EXPECT_EQ(dave.end().exitCode, 0);
    EXPECT_TRUE(server.endsWithin(10'000));

    // The next run starts a server again, on the remembered port; a run killed outright (its
    // terminal closed) still lets it stop.
    Terminal erin(state);
    ASSERT_TRUE(erin.sees("Do you know your room? (y/N): ")) << erin.output();
    EXPECT_EQ(announced(erin.output(), "^Local chat server on "), port) << erin.output();
    Watched again(serverPid(state));
    ASSERT_TRUE(again.valid());
    erin.kill();
    erin.end();
    EXPECT_TRUE(again.endsWithin(10'000));
}

}  // namespace
