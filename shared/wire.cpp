/*
 * Turns the server's replies into bytes and reads them back on the client's side. The encoders
 * give the bare text; the classifiers take a whole zero-padded buffer, and the room one hands the
 * digits after "j" to parseUserCount. No state is kept between calls, and a bad reply comes back
 * as a value: a malformed kind or an error text.
 */
#include "shared/wire.hpp"

#include <charconv>

#include "shared/escape.hpp"
#include "shared/io.hpp"

namespace roomchat {

// The count is used for joined only: 12 gives "j12". The "?" for malformed matches no case in
// classifyRoomReply, so it reads back as malformed.
std::string encodeRoomReply(RoomReplyKind kind, std::int64_t userCount) {
    switch (kind) {
        case RoomReplyKind::created:
            return "c";
        case RoomReplyKind::joined: {
            // Inserted rather than concatenated: GCC 12 warns falsely (-Wrestrict) on "j" + text.
            std::string reply = std::to_string(userCount);
            reply.insert(reply.begin(), 'j');
            return reply;
        }
        case RoomReplyKind::malformed:
            break;
    }
    return "?";
}

std::string encodeUsernameReply(UsernameReply reply) {
    return reply == UsernameReply::taken ? "e" : "ok";
}

namespace {

template <std::size_t N>
std::array<char, N> replyBuffer(std::string_view received) {
    std::array<char, N> buffer{};
    // Copies at most N bytes, and the zeroed buffer pads the rest: "ok" in four bytes is 'o', 'k',
    // 0, 0. A full buffer has no terminating zero.
    received.copy(buffer.data(), N);
    return buffer;
}

}  // namespace

std::array<char, kRoomReplyCapacity> roomReplyBuffer(std::string_view received) {
    return replyBuffer<kRoomReplyCapacity>(received);
}

std::array<char, kUsernameReplyCapacity> usernameReplyBuffer(std::string_view received) {
    return replyBuffer<kUsernameReplyCapacity>(received);
}

Result<std::int64_t> parseUserCount(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    // The text is the server's: quoted so that none of its bytes reaches a terminal raw.
    auto invalid = [&] { return fail("not a decimal integer: " + quote(text)); };
    // One sign is already gone, so "-" and "+-5" fail here. With only digits left, from_chars
    // below can fail only by overflow.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return invalid();
    }
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (ec != std::errc() || end != digits.data() + digits.size() ||
        magnitude > kMax + (negative ? 1 : 0)) {
        return fail("decimal integer out of range: " + quote(text));
    }
    if (negative) {
        // The magnitude of INT64_MIN, 9223372036854775808, does not fit in int64_t, so it cannot
        // be cast and negated like the others.
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    return static_cast<std::int64_t>(magnitude);
}

RoomReply classifyRoomReply(const std::array<char, kRoomReplyCapacity>& buffer) {
    std::string_view reply(buffer.data(), buffer.size());
    auto first = reply.find_first_not_of('\0');
    RoomReply result;
    if (first == std::string_view::npos) {
        return result;  // nothing but zero bytes: no kind at all
    }
    // Zero bytes between other bytes stay, and make a count fail to parse.
    reply = reply.substr(first, reply.find_last_not_of('\0') - first + 1);
    switch (reply.front()) {
        case 'c':
            result.kind = RoomReplyKind::created;
            break;
        case 'j': {
            result.kind = RoomReplyKind::joined;
            auto count = parseUserCount(reply.substr(1));
            // The kind stays joined even when the count is bad: "jx" leaves userCount empty and
            // sets userCountError.
            if (count) {
                result.userCount = *count;
            } else {
                result.userCountError = count.error();
            }
            break;
        }
        default:
            break;
    }
    return result;
}

UsernameReply classifyUsernameReply(const std::array<char, kUsernameReplyCapacity>& buffer) {
    return buffer[0] == 'e' ? UsernameReply::taken : UsernameReply::claimed;
}

}  // namespace roomchat
