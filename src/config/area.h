// The shared vocabulary of area lines: the record that holds one area
// definition, the six area keywords in class order, and the lookup that
// turns an upper-cased keyword into its class index.
#pragma once

#include "config/text.h"

#include <cstdint>
#include <string>
#include <string_view>

// One area-definition line broken into its parts. Texts are byte strings
// with value semantics: a copy never shares storage with its source.
struct AreaRecord {
    Text keyword; // first field as written, letter case kept
    Text tag;
    Text path;
    Text options;            // rest of the line after the path, may be empty
    std::int32_t number = 0; // DeletedArea number, else 0
    std::int32_t valid = 1;  // 1 when the record is to be stored and written
    // The DeletedArea number field as written, where that is not the
    // decimal form of number ("+05", "12abc", a tag): written back in its
    // place, so that no text is lost. Empty otherwise.
    Text numberText;
};

inline constexpr int areaKeywordCount = 6;
inline constexpr int deletedAreaClass = 5;

// Index order is output order: a lower class index sorts first.
extern const std::string_view AreaKeywordTable[areaKeywordCount];

// Index of the first entry equal to key, byte for byte, or -1.
int lookupAreaKeyword(std::string key, const std::string_view* table, int count);

// Copy of text with only the bytes a to z raised to A to Z.
std::string upperAscii(std::string_view text);
char upperAscii(char c);

// Class index of a keyword as written: 0 to 5, or -1 for no area keyword.
// The same as a lookup of its upper-cased copy, without making the copy.
int areaClassOf(std::string_view keyword);

// The same as areaClassOf(keyword) == deletedAreaClass, quicker to say no.
bool isDeletedArea(std::string_view keyword);

// Whitespace, as fields are split at it: space, tab, LF, VT, FF, CR.
constexpr bool isFieldSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The number of a DeletedArea line, from its second field: an optional
// sign, then leading decimal digits, wrapping like 32-bit arithmetic; and
// the field itself in numberText where the number would not write it back
// ("+05", "12abc", a tag), borrowed from line.
void readDeletedNumber(std::string_view line, AreaRecord& record);
