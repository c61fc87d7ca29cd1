// The username profile, after the PRECIS UsernameCaseMapped idea (RFC 8265): which names a
// member may claim, the form in which a claimed name is kept and shown, and the key on which two
// names count as the same name.
#pragma once

#include <string>
#include <string_view>

#include "shared/result.hpp"

namespace roomchat::server {

inline constexpr std::size_t kUsernameMaxBytes = 64;

struct Username {
    std::string shown;  // NFC, as the room sees it
    std::string key;    // canonicalUsernameKey(shown)
};

// Why a name is answered "taken": the very name is held in the room; another name with the same
// key (canonicalUsernameKey) is; or the name breaks a rule of admitUsername.
enum class NameRefusal { taken, lookAlike, invalid };

// Admits a username request taken whole from one record: valid UTF-8; no controls, format
// characters (zero-width, bidi), white space or characters drawn blank (U+2800 BRAILLE PATTERN
// BLANK and the like); unassigned, private-use and surrogate code points refused; 1 to 64 bytes
// once in NFC; in NFD, no run of more than 4 nonspacing or enclosing marks, no mark twice in a
// row (stacked marks hide the letters under them, and a doubled mark looks like one) and no dot
// above a letter whose own dot hides it (i, j, dotless i and j). The failure text says which
// rule it broke.
Result<Username> admitUsername(std::string_view bytes);

// The key that decides uniqueness. First ICU's confusable skeleton of the name as typed, so that a
// capital counts as the letter it is drawn like: "Нans" with a Cyrillic Н is "Hans", and the long
// s of "ſred" is "fred" (folding first would make them "нans" and "sred", drawn like nothing
// else). Then NFKC with case folding, so width and case do not count, and the skeleton again,
// because the skeleton's prototypes keep a case of their own ("0" becomes "O", so "B0B" is "bob")
// and the folding gives letters with a skeleton of their own; folding and skeleton again until
// neither changes anything, at most 4 passes ("ꓟary" in Lisu gives "Mary", then "mary", whose
// skeleton is "rnary", as is that of "mary"). Last, one class of our own that the skeleton
// leaves apart: i, l, I, 1 and | are one letter, so "aIice" and "alice" are one name (and so are
// "al" and "a1"). Two names with one key are one name. Where a capital and its small letter are
// drawn like two different letters, the looks decide: Greek "Ν" is "N" and "ν" is "v", Cyrillic
// "Т" is "T" and "т" is a small capital, so "Νίκος" and "νίκος" are two names, as are "Тимур" and
// "тимур". The key is in NFC and only ever compared. Defined for any valid UTF-8; "" for invalid
// input, and for a name whose key does not settle within the passes (none does in ICU's data:
// the most any character takes is 3 that change and 1 that confirms).
std::string canonicalUsernameKey(std::string_view name);

}  // namespace roomchat::server
