// The server's command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "result.hpp"

namespace roomchat::server {

struct Options {
    std::string certFile;
    std::string keyFile;
    std::string listen = "127.0.0.1:7443";
    std::size_t maxConnections = 1024;
    std::size_t setupSeconds = 30;
    bool help = false;
};

std::string usage();
Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace roomchat::server
