// The word reader over any byte stream: every word is non-empty and holds no white space, and
// the words with the separators consumed around them account for every byte of the input.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/console.hpp"

namespace {

class Bytes final : public roomchat::ByteSource {
  public:
    explicit Bytes(std::string_view data) : data_(data) {}
    roomchat::Result<int> nextByte() override {
        if (at_ < data_.size()) {
            return static_cast<int>(static_cast<unsigned char>(data_[at_++]));
        }
        return -1;
    }
    std::size_t at() const { return at_; }

  private:
    std::string_view data_;
    std::size_t at_ = 0;
};

// Every white-space character, as its UTF-8 bytes.
const char* const kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

// The length of the white-space character at the start of text, or 0.
std::size_t spaceAt(std::string_view text) {
    for (const char* space : kSpaces) {
        if (text.starts_with(space)) {
            return std::string_view(space).size();
        }
    }
    return 0;
}

void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Bytes source(input);
    std::size_t start = 0;
    for (;;) {
        auto word = roomchat::readWord(source);
        std::string_view span = input.substr(start, source.at() - start);
        if (!word) {
            check(word.error() == "EOF" && source.at() == size);
            // All that was left is white space.
            while (!span.empty()) {
                std::size_t n = spaceAt(span);
                check(n > 0);
                span.remove_prefix(n);
            }
            return 0;
        }
        check(!word->empty());
        // The span is white space, then the word, then one white-space character or the end.
        while (std::size_t n = spaceAt(span)) {
            span.remove_prefix(n);
        }
        check(span.starts_with(*word));
        std::string_view after = span.substr(word->size());
        check(after.empty() ? source.at() == size : spaceAt(after) == after.size());
        // No white-space character starts inside the word at a character boundary.
        for (std::size_t i = 0; i < word->size(); ++i) {
            std::size_t n = spaceAt(std::string_view(*word).substr(i));
            check(n == 0 || i + n > word->size() ||
                  (i > 0 && (static_cast<unsigned char>((*word)[i - 1]) & 0xC0) == 0xC0));
        }
        start = source.at();
    }
}
