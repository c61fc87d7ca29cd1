#include "server/message_parts.hpp"

namespace roomchat::server {
namespace {

bool continuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

}  // namespace

std::size_t utf8Cut(std::string_view text, std::size_t room) {
    if (text.size() <= room) {
        return text.size();
    }
    // A UTF-8 sequence is at most four bytes: its start is at most three bytes back.
    std::size_t cut = room;
    for (int i = 0; i < 3 && cut > 0 && continuation(text[cut]); ++i) {
        --cut;
    }
    return cut > 0 && !continuation(text[cut]) ? cut : room;
}

std::size_t senderPrefix(std::string_view line) {
    std::size_t blank = line.find(' ');
    if (blank == std::string_view::npos || blank == 0 || line[blank - 1] != ':') {
        return 0;
    }
    return blank + 1;
}

}  // namespace roomchat::server
