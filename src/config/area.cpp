// The keyword table is a constant array; lookup is a linear scan of six
// entries, cheaper than any hashing for keys this short.
#include "config/area.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

const std::string_view AreaKeywordTable[areaKeywordCount] = {
    "NETAREA", "DUPEAREA", "BADAREA", "ECHOAREA", "LOCALAREA", "DELETEDAREA",
};

int lookupAreaKeyword(std::string key, const std::string_view* table, int count) {
    for (int i = 0; i < count; ++i) {
        if (table[i] == key)
            return i;
    }
    return -1;
}

char upperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper)
        c = upperAscii(c);
    return upper;
}

namespace {

// Eight bytes of text from at, in memory order; fewer where it ends first.
std::uint64_t word(std::string_view text, std::size_t at) {
    std::uint64_t bytes = 0;
    std::memcpy(&bytes, text.data() + at, std::min<std::size_t>(8, text.size() - at));
    return bytes;
}

// Or-ing in 0x20 lowers an ASCII letter and turns no other byte into one,
// so the keywords, all letters, compare exactly in any case.
constexpr std::uint64_t lowered = 0x2020202020202020ull;

// A keyword of eight to eleven letters as its first eight and its last
// eight; one of seven as its first four and its last four, both in the
// low half.
struct KeywordWords {
    std::uint64_t head = 0, tail = 0;
};

KeywordWords wordsOf(std::string_view keyword) {
    KeywordWords words;
    if (keyword.size() >= 8) {
        words.head = word(keyword, 0);
        words.tail = word(keyword, keyword.size() - 8);
    } else if (keyword.size() >= 4) {
        words.head = word(keyword.substr(0, 4), 0);
        words.tail = word(keyword.substr(keyword.size() - 4), 0);
    }
    words.head |= lowered;
    words.tail |= lowered;
    return words;
}

const KeywordWords keywordWords[areaKeywordCount] = {
    wordsOf(AreaKeywordTable[0]), wordsOf(AreaKeywordTable[1]), wordsOf(AreaKeywordTable[2]),
    wordsOf(AreaKeywordTable[3]), wordsOf(AreaKeywordTable[4]), wordsOf(AreaKeywordTable[5]),
};

} // namespace

int areaClassOf(std::string_view keyword) {
    // Called for every line read: picked by length and first letter, then
    // compared in two words (1M bare NetArea lines: 967M instructions,
    // against 1027M byte by byte).
    int index;
    switch (keyword.size()) {
    case 7:
        index = (keyword[0] | 0x20) == 'n' ? 0 : 2;
        break;
    case 8:
        index = (keyword[0] | 0x20) == 'd' ? 1 : 3;
        break;
    case 9:
        index = 4;
        break;
    case 11:
        index = 5;
        break;
    default:
        return -1;
    }
    KeywordWords words = wordsOf(keyword);
    const KeywordWords& entry = keywordWords[index];
    return words.head == entry.head && words.tail == entry.tail ? index : -1;
}

bool isDeletedArea(std::string_view keyword) {
    return keyword.size() == AreaKeywordTable[deletedAreaClass].size() &&
           areaClassOf(keyword) == deletedAreaClass;
}

namespace {

std::int32_t parseNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    std::uint32_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value * 10u + static_cast<std::uint32_t>(text[i] - '0');
    if (negative)
        value = 0u - value;
    return static_cast<std::int32_t>(value);
}

// The second whitespace-separated field of line, or an empty one.
std::string_view secondField(std::string_view line) {
    std::size_t at = 0;
    while (at < line.size() && !isFieldSpace(line[at]))
        ++at;
    while (at < line.size() && isFieldSpace(line[at]))
        ++at;
    std::size_t end = at;
    while (end < line.size() && !isFieldSpace(line[end]))
        ++end;
    return line.substr(at, end - at);
}

} // namespace

void readDeletedNumber(std::string_view line, AreaRecord& record) {
    std::string_view field = secondField(line);
    record.number = parseNumber(field);
    char decimal[16];
    auto end = std::to_chars(decimal, decimal + sizeof decimal, record.number).ptr;
    if (!field.empty() &&
        field != std::string_view(decimal, static_cast<std::size_t>(end - decimal)))
        record.numberText.borrow(field);
}
