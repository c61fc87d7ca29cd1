/*
 * Opens a secret's file, checks it through the open descriptor, and only then reads it and drops a
 * final line end if asked. The checks go from file type to permissions to size, and the first that
 * fails ends the call. Each failure message begins with the path and gives sizes or modes, never
 * contents.
 */
#include "server/cluster/secret_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "shared/platform/posix/descriptor.hpp"
#include "shared/tls.hpp"

namespace roomchat::cluster {
namespace {

// The mask keeps the permission, setuid, setgid and sticky bits without the file type: 0100644
// gives "0644".
std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

Result<std::string> loadSecretFile(const std::string& path, std::size_t minBytes,
                                   bool trimNewline) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    // Asked of the descriptor, not the path, so the file checked is the file read even if the path
    // is replaced meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        return fail(path + ": " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return fail(path + ": not a regular file");
    }
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        return fail(path + ": readable or writable by group or others (mode " +
                    octal(info.st_mode) + "); allow its owner only (chmod 600)");
    }
    if (info.st_size > static_cast<off_t>(kMaxSecretFileBytes)) {
        return fail(path + ": larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    }
    // One byte more than the limit: a file that grew after fstat fills it and is refused, not cut
    // short.
    std::string contents(kMaxSecretFileBytes + 1, '\0');
    std::size_t got = 0;
    while (got < contents.size()) {
        ssize_t n = ::read(fd.get(), contents.data() + got, contents.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return fail(path + ": " + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxSecretFileBytes) {
        return fail(path + ": larger than " + std::to_string(kMaxSecretFileBytes) + " bytes");
    }
    contents.resize(got);
    // "abc\r\n" becomes "abc", but "abc\n\n" keeps one "\n" and a lone final "\r" stays.
    if (trimNewline && !contents.empty() && contents.back() == '\n') {
        contents.pop_back();
        if (!contents.empty() && contents.back() == '\r') {
            contents.pop_back();
        }
    }
    if (contents.size() < minBytes) {
        return fail(path + ": holds " + std::to_string(contents.size()) +
                    " bytes, fewer than the " + std::to_string(minBytes) + " needed");
    }
    return contents;
}

}  // namespace roomchat::cluster
