#include "username_profile.hpp"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uspoof.h>
#include <unicode/utf8.h>

#include <memory>

namespace roomchat::server {
namespace {

// Longer requests are refused before any Unicode work: NFC can shorten a name, but not from
// four times the limit to within it in any name worth keeping, and this bounds the work.
constexpr std::size_t kRequestMaxBytes = 4 * kUsernameMaxBytes;

struct SpoofCloser {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};

// One checker for the process: uspoof_getSkeleton only reads it.
const USpoofChecker* spoofChecker() {
    static const std::unique_ptr<USpoofChecker, SpoofCloser> checker = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<USpoofChecker, SpoofCloser> made(uspoof_open(&status));
        return U_SUCCESS(status) ? std::move(made) : nullptr;
    }();
    return checker.get();
}

bool validUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int32_t>(bytes.size());
    std::int32_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(s, i, length, c);
        if (c < 0) {
            return false;
        }
    }
    return true;
}

// The character's general category is one the profile refuses.
const char* refusedCategory(UChar32 c) {
    switch (u_charType(c)) {
        case U_CONTROL_CHAR:
            return "a control character";
        case U_FORMAT_CHAR:
            return "a format character";
        case U_SPACE_SEPARATOR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return "white space";
        case U_UNASSIGNED:
            return "an unassigned code point";
        case U_PRIVATE_USE_CHAR:
            return "a private-use character";
        case U_SURROGATE:
            return "a surrogate";
        default:
            break;
    }
    return u_isUWhiteSpace(c) ? "white space" : nullptr;
}

}  // namespace

Result<Username> admitUsername(std::string_view bytes) {
    if (bytes.empty()) {
        return fail("empty");
    }
    if (bytes.size() > kRequestMaxBytes) {
        return fail("longer than 64 bytes");
    }
    if (!validUtf8(bytes)) {
        return fail("not valid UTF-8");
    }
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(bytes.data(), static_cast<std::int32_t>(bytes.size())));
    for (std::int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
        if (const char* what = refusedCategory(text.char32At(i))) {
            return fail(std::string("holds ") + what);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) {
        return fail("no NFC data");
    }
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_FAILURE(status)) {
        return fail(u_errorName(status));
    }
    Username name;
    composed.toUTF8String(name.shown);
    if (name.shown.size() > kUsernameMaxBytes) {
        return fail("longer than 64 bytes");
    }
    name.key = canonicalUsernameKey(name.shown);
    if (name.key.empty()) {
        return fail("no key");
    }
    return name;
}

std::string canonicalUsernameKey(std::string_view name) {
    if (!validUtf8(name)) {
        return {};
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* fold = icu::Normalizer2::getNFKCCasefoldInstance(status);
    const USpoofChecker* checker = spoofChecker();
    if (U_FAILURE(status) || checker == nullptr) {
        return {};
    }
    icu::UnicodeString folded =
        fold->normalize(icu::UnicodeString::fromUTF8(
                            icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size()))),
                        status);
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0, folded, skeleton, &status);
    if (U_FAILURE(status)) {
        return {};
    }
    std::string key;
    skeleton.toUTF8String(key);
    return key;
}

}  // namespace roomchat::server
