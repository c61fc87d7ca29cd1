// The username reply classification on any bytes: only the first byte counts.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "shared/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<char, roomchat::kUsernameReplyCapacity> buffer{};
    std::memcpy(buffer.data(), data, std::min(size, buffer.size()));
    auto kind = roomchat::classifyUsernameReply(buffer);
    bool taken = size > 0 && data[0] == 'e';
    if ((kind == roomchat::UsernameReply::taken) != taken) {
        std::abort();
    }
    return 0;
}
