#include "server_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <unistd.h>

#include <openssl/evp.h>

#include "io.hpp"

namespace roomchat::server {

void logLine(std::initializer_list<std::string_view> pieces) {
    auto now = std::chrono::system_clock::now();
    std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ ", &utc);
    std::string line = stamp;
    for (auto piece : pieces) {
        line.append(piece);
    }
    line.push_back('\n');
    writeAll(STDERR_FILENO, line);
}

std::string roomDigest(std::string_view roomId) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(roomId.data(), roomId.size(), digest, &size, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string text;
    for (unsigned i = 0; i < 4 && i < size; ++i) {
        text.push_back(hex[digest[i] >> 4]);
        text.push_back(hex[digest[i] & 15]);
    }
    return text;
}

}  // namespace roomchat::server
