/*
 * Counts open descriptors from one scan of /proc/self/fd plus the live CountedDescriptor objects,
 * so count() itself reads no directory.
 */
#include "server/descriptor_count.hpp"

#include <dirent.h>

namespace roomchat::server {

std::optional<std::size_t> scanOpenDescriptors() {
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) {
        return std::nullopt;
    }
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(fds)) {
        if (entry->d_name[0] != '.') {
            ++count;
        }
    }
    ::closedir(fds);
    return count > 0 ? count - 1 : 0;  // less the directory's own
}

void DescriptorCount::calibrate() {
    auto scanned = scanOpenDescriptors();
    // Both are unsigned, so a scan below the counter would wrap; it is dropped. With 12 scanned
    // and 3 counted, 9 is stored.
    if (scanned && *scanned >= CountedDescriptor::open()) {
        uncounted_ = *scanned - CountedDescriptor::open();
    }
}

std::optional<std::size_t> DescriptorCount::count() const {
    if (!uncounted_) {
        return std::nullopt;
    }
    return *uncounted_ + CountedDescriptor::open();
}

}  // namespace roomchat::server
