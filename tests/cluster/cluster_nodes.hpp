// roomchat-server nodes of a cluster, for the tests that start them: a cluster secret of any
// contents in a 0600 file of the test's own, and the arguments that make a node of it.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/test_pki.hpp"

namespace testing_support {

class ClusterSecret {
  public:
    explicit ClusterSecret(const std::string& contents) {
        char dir[] = "/tmp/roomchat-secret-XXXXXX";
        dir_ = ::mkdtemp(dir) != nullptr ? dir : "/tmp";
        path_ = dir_ + "/secret";
        std::ofstream(path_, std::ios::binary) << contents;
        ::chmod(path_.c_str(), 0600);
    }
    ~ClusterSecret() {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    ClusterSecret(const ClusterSecret&) = delete;
    ClusterSecret& operator=(const ClusterSecret&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

// The arguments after the certificate and the listening address: ServerProcess adds those.
inline std::vector<std::string> nodeArgs(const std::string& redisAddress,
                                         const ClusterSecret& secret,
                                         std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--redis", redisAddress, "--cluster-secret-file", secret.path()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// The whole command line, for a node run as a plain child process (one expected not to start).
inline std::vector<std::string> fullNodeArgs(const std::string& redisAddress,
                                             const ClusterSecret& secret,
                                             std::vector<std::string> more = {}) {
    const TestPki& pki = TestPki::get();
    std::vector<std::string> args{"--cert",          pki.localhost.cert, "--key",
                                  pki.localhost.key, "--listen",         "127.0.0.1:0"};
    auto rest = nodeArgs(redisAddress, secret, std::move(more));
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
}

}  // namespace testing_support
