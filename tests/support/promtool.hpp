// Prometheus's own linter on a metrics text: `promtool check metrics` (Debian's prometheus
// package) reads the exposition from standard input and says what breaks the format or the
// naming conventions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

namespace testing_support {

// What promtool said about the text, followed by its exit status: "status 0" alone when clean.
inline std::string promtoolCheck(const std::string& text) {
    char path[] = "/tmp/roomchat-metrics-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        return "cannot make a temporary file";
    }
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    std::string said;
    if (written) {
        const std::string command =
            std::string(ROOMCHAT_PROMTOOL) + " check metrics <" + path + " 2>&1";
        if (FILE* out = ::popen(command.c_str(), "r"); out != nullptr) {
            char buffer[4096];
            std::size_t n = 0;
            while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
                said.append(buffer, n);
            }
            int status = ::pclose(out);
            said += "status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        }
    }
    ::unlink(path);
    return said;
}

}  // namespace testing_support
