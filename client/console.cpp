#include "client/console.hpp"

#include <optional>

#include "client/platform/console_io.hpp"

namespace roomchat {

void print(std::string_view text) {
    writeOut(text);
}

void printError(std::string_view text) {
    writeErr(text);
}

void ask(ByteSource& input, std::string_view question) {
    print(question);
    auto lastRow = question.rfind('\n');
    input.prompted(lastRow == std::string_view::npos ? question : question.substr(lastRow + 1));
}

Result<int> StdinBytes::nextByte() {
    char byte = 0;
    auto n = readInput(standardInput(), &byte, 1);
    if (!n) {
        return fail(n.error());
    }
    return *n == 0 ? -1 : static_cast<int>(static_cast<unsigned char>(byte));
}

bool isWordSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// One decoded character: its bytes as read, and its code point when they are valid UTF-8.
struct Character {
    std::string bytes;
    std::optional<char32_t> codePoint;
};

// Decodes characters from a byte source, reading no byte beyond the character it returns. A
// byte that breaks a sequence is held back and starts the next character.
class Utf8Reader {
  public:
    explicit Utf8Reader(ByteSource& source) : source_(source) {}

    // The next character, std::nullopt at the end of input, or the read error.
    Result<std::optional<Character>> next() {
        auto lead = take();
        if (!lead) {
            return fail(lead.error());
        }
        if (*lead < 0) {
            return std::optional<Character>{};
        }
        Character ch;
        ch.bytes.push_back(static_cast<char>(*lead));
        const auto b = static_cast<unsigned>(*lead);
        std::size_t extra = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b < 0x80) {
            ch.codePoint = b;
            return std::optional<Character>{std::move(ch)};
        } else if (b >= 0xC2 && b <= 0xDF) {
            extra = 1, cp = b & 0x1F, minimum = 0x80;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2, cp = b & 0x0F, minimum = 0x800;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3, cp = b & 0x07, minimum = 0x10000;
        } else {
            return std::optional<Character>{std::move(ch)};  // a stray byte, kept as it is
        }
        for (std::size_t i = 0; i < extra; ++i) {
            auto next = take();
            if (!next) {
                return fail(next.error());
            }
            if (*next < 0 || (static_cast<unsigned>(*next) & 0xC0) != 0x80) {
                held_ = *next;  // not part of this character
                return std::optional<Character>{std::move(ch)};
            }
            ch.bytes.push_back(static_cast<char>(*next));
            cp = (cp << 6) | (static_cast<unsigned>(*next) & 0x3F);
        }
        if (cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
            ch.codePoint = cp;
        }
        return std::optional<Character>{std::move(ch)};
    }

  private:
    Result<int> take() {
        if (held_ != kNothingHeld) {
            int byte = held_;
            held_ = kNothingHeld;
            return byte;
        }
        return source_.nextByte();
    }

    static constexpr int kNothingHeld = -2;  // -1 is the end of input
    ByteSource& source_;
    int held_ = kNothingHeld;
};

bool isSpace(const Character& ch) {
    return ch.codePoint && isWordSpace(*ch.codePoint);
}

}  // namespace

Result<std::string> readWord(ByteSource& source) {
    Utf8Reader reader(source);
    std::string word;
    for (;;) {
        auto ch = reader.next();
        if (!ch) {
            return fail(ch.error());
        }
        if (!*ch) {
            if (word.empty()) {
                return endOfStream();
            }
            return word;
        }
        if (isSpace(**ch)) {
            if (word.empty()) {
                continue;
            }
            return word;
        }
        word += (*ch)->bytes;
    }
}

}  // namespace roomchat
