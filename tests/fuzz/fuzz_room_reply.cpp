// The room reply classification and the member count parser on any bytes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/wire.hpp"

// Copies the input into a zero-filled reply buffer and holds classifyRoomReply to a simpler rule:
// the first nonzero byte alone decides the kind. The raw input, not the buffer, then goes to
// parseUserCount, and an accepted count is printed and compared with the digits it came from. A
// disagreement aborts, which the fuzzer reports as a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::array<char, roomchat::kRoomReplyCapacity> buffer{};
    // Input past the capacity is cut off; shorter input leaves zeros behind it.
    std::memcpy(buffer.data(), data, std::min(size, buffer.size()));
    roomchat::RoomReply reply = roomchat::classifyRoomReply(buffer);
    std::string_view whole(buffer.data(), buffer.size());
    auto first = whole.find_first_not_of('\0');
    if (first == std::string_view::npos) {
        if (reply.kind != roomchat::RoomReplyKind::malformed) {
            std::abort();
        }
        return 0;
    }
    char lead = whole[first];
    auto expected = lead == 'c'   ? roomchat::RoomReplyKind::created
                    : lead == 'j' ? roomchat::RoomReplyKind::joined
                                  : roomchat::RoomReplyKind::malformed;
    if (reply.kind != expected) {
        std::abort();
    }
    if (reply.kind == roomchat::RoomReplyKind::joined &&
        reply.userCount.has_value() == !reply.userCountError.empty()) {
        std::abort();  // exactly one of the count and its failure
    }

    // The parser on the raw input: a count parses back to the same digits.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto count = roomchat::parseUserCount(text);
    if (count) {
        std::string_view digits = text;
        if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
            digits.remove_prefix(1);
        }
        // Leading zeros go, as to_string prints none: "-007" leaves "7", matching -7 without its
        // sign. For "000" the search gives npos, which min turns into the full length, leaving
        // nothing to match "0".
        digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
        std::string shown = std::to_string(*count);
        if (!shown.empty() && shown[0] == '-') {
            shown.erase(0, 1);
        }
        if (!(digits.empty() ? shown == "0" : shown == digits)) {
            std::abort();
        }
    } else if (count.error().empty()) {
        std::abort();
    }
    return 0;
}
