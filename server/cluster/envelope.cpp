#include "envelope.hpp"

#include <charconv>

namespace roomchat::cluster {
namespace {

// Longer headers are not ours: the node id is 16 digits and the numbers at most 20 each.
constexpr std::size_t kMaxHeaderBytes = 80;

bool number(std::string_view text, std::uint64_t& out) {
    if (text.empty()) {
        return false;
    }
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string encodeEnvelope(const Envelope& e) {
    std::string out =
        "rc1 " + e.node + ' ' + std::to_string(e.stream) + ' ' + std::to_string(e.seq) + '\n';
    out += e.body;
    return out;
}

std::optional<Envelope> decodeEnvelope(std::string_view payload) {
    auto end = payload.substr(0, kMaxHeaderBytes).find('\n');
    if (end == std::string_view::npos || payload.substr(0, 4) != "rc1 ") {
        return std::nullopt;
    }
    std::string_view header = payload.substr(4, end - 4);
    auto first = header.find(' ');
    auto second = first == std::string_view::npos ? first : header.find(' ', first + 1);
    if (second == std::string_view::npos || first == 0) {
        return std::nullopt;
    }
    Envelope e;
    e.node = std::string(header.substr(0, first));
    if (!number(header.substr(first + 1, second - first - 1), e.stream) ||
        !number(header.substr(second + 1), e.seq)) {
        return std::nullopt;
    }
    e.body = std::string(payload.substr(end + 1));
    return e;
}

}  // namespace roomchat::cluster
