#include "server/username_profile.hpp"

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

// Real writing stacks up to three marks on a letter (Vietnamese two, pointed Hebrew and Indic
// clusters three) and rarely four; longer runs are decoration that hides the letters under it.
// UTS #39 suggests this bound, and refusing a mark twice in a row.
constexpr int kMaxMarksInARow = 4;

// After the skeleton of the name as typed, the key's folding and skeleton are applied until they
// change nothing. Over every assigned code point, ICU 72 needs at most 3 passes that change
// something and a fourth that confirms: the small and fullwidth percent signs fold to "%", whose
// skeleton "º/₀" folds to "o/0", whose skeleton "o/O" folds to "o/o". A name that has not settled
// after this many gets no key, so it is refused rather than judged on half a key.
constexpr int kMaxKeyPasses = 4;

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

// Characters drawn as nothing at all that no rule above catches: symbols and letters, not white
// space, not format characters, and not default-ignorable, so the case folding keeps them in the
// key ("alice" and "alice" + U+2800 would be two names that look like one). Chosen from the
// Unicode names that say BLANK, FILLER, NULL, EMPTY, INVISIBLE or SPACE among the characters the
// profile admitted, keeping those whose chart glyph is empty. The Hangul fillers are
// default-ignorable: the folding drops them from the key, so they cannot make a second name.
bool blankGlyph(UChar32 c) {
    switch (c) {
        case 0x2800:   // BRAILLE PATTERN BLANK
        case 0x13441:  // EGYPTIAN HIEROGLYPH FULL BLANK
        case 0x13442:  // EGYPTIAN HIEROGLYPH HALF BLANK
        case 0x16FE4:  // KHITAN SMALL SCRIPT FILLER
        case 0x1D159:  // MUSICAL SYMBOL NULL NOTEHEAD
            return true;
        default:
            return false;
    }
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
    if (u_isUWhiteSpace(c)) {
        return "white space";
    }
    return blankGlyph(c) ? "a blank character" : nullptr;
}

bool nonspacingMark(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// A letter whose own dot would hide a dot above it: i and j and their kin (Soft_Dotted), and the
// dotless i and j, which with a dot above look like i and j.
bool dottedLetter(UChar32 c) {
    return u_hasBinaryProperty(c, UCHAR_SOFT_DOTTED) || c == 0x0131 || c == 0x0237;
}

// A mark drawn as a dot above: the ones whose skeleton is that of U+0307 COMBINING DOT ABOVE (the
// Hebrew holam and shin dots, the Devanagari anusvara and others look like it too).
bool dotAbove(UChar32 c) {
    const USpoofChecker* checker = spoofChecker();
    if (checker == nullptr) {
        return c == 0x0307;
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0, icu::UnicodeString(c), skeleton, &status);
    return U_SUCCESS(status) && skeleton == icu::UnicodeString(static_cast<UChar32>(0x0307));
}

// Judged in NFD, so the marks inside a precomposed letter count, and canonical ordering has put
// two copies of one mark next to each other. A dot above a dotted letter is hidden by the
// letter's own dot, so "j" + U+0307 looks like "j" and "ı" + U+0307 like "i": such pairs are
// refused, as UTS #39 suggests for a mark that its letter hides.
const char* refusedMarks(const icu::UnicodeString& decomposed) {
    int run = 0;
    UChar32 previous = U_SENTINEL;
    bool doubled = false;
    bool dotted = false;  // the letter the run of marks sits on
    for (std::int32_t i = 0; i < decomposed.length(); i = decomposed.moveIndex32(i, 1)) {
        const UChar32 c = decomposed.char32At(i);
        if (!nonspacingMark(c)) {
            run = 0;
            previous = U_SENTINEL;
            dotted = dottedLetter(c);
            continue;
        }
        if (dotted && dotAbove(c)) {
            return "a dot above a letter that hides it";
        }
        if (++run > kMaxMarksInARow) {
            return "more than 4 combining marks in a row";
        }
        doubled = doubled || c == previous;
        previous = c;
    }
    return doubled ? "one combining mark twice in a row" : nullptr;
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
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed = nfd->normalize(composed, status);
    if (U_FAILURE(status)) {
        return fail(u_errorName(status));
    }
    if (const char* what = refusedMarks(decomposed)) {
        return fail(std::string("holds ") + what);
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
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    const USpoofChecker* checker = spoofChecker();
    if (U_FAILURE(status) || checker == nullptr) {
        return {};
    }
    // The skeleton first, of the name as typed: a capital drawn like a Latin letter ("Н" in
    // Cyrillic, "Ν" in Greek) is that letter; folding first would give its small letter, drawn
    // like nothing Latin ("н") or like another letter ("ν" like "v"). Then until the skeleton of
    // the folded text is the text itself: the skeleton gives some prototypes in capitals ("M" for
    // Lisu "ꓟ", "O" for "0"), and the small letter of one may have a skeleton of its own ("m" is
    // "rn").
    icu::UnicodeString skeleton;
    uspoof_getSkeletonUnicodeString(checker, 0,
                                    icu::UnicodeString::fromUTF8(icu::StringPiece(
                                        name.data(), static_cast<std::int32_t>(name.size()))),
                                    skeleton, &status);
    bool settled = false;
    for (int pass = 0; pass < kMaxKeyPasses && !settled && U_SUCCESS(status); ++pass) {
        icu::UnicodeString next;
        uspoof_getSkeletonUnicodeString(checker, 0, fold->normalize(skeleton, status), next,
                                        &status);
        settled = next == skeleton;
        skeleton = std::move(next);
    }
    // Decomposed, so that an accented i or l shows its letter to the class below.
    icu::UnicodeString letters = nfd->normalize(skeleton, status);
    if (U_FAILURE(status) || !settled) {
        return {};
    }
    for (std::int32_t i = 0; i < letters.length(); ++i) {
        switch (letters.charAt(i)) {
            case u'i':
            case u'l':
            case u'I':
            case u'1':
            case u'|':
                letters.setCharAt(i, u'l');
                break;
            default:
                break;
        }
    }
    icu::UnicodeString key = nfc->normalize(letters, status);
    if (U_FAILURE(status)) {
        return {};
    }
    std::string bytes;
    key.toUTF8String(bytes);
    return bytes;
}

}  // namespace roomchat::server
