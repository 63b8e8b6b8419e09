// The keyword table is a constant array; lookup is a linear scan of six
// entries, cheaper than any hashing for keys this short.
#include "config/area.h"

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

int areaClassOf(std::string_view keyword) {
    // Called for every line read and written: picked by length and first
    // letter, then compared in place. OR-ing in 0x20 lowers an ASCII
    // letter and makes no other byte one, so it compares letters exactly.
    if (keyword.empty())
        return -1;
    int index;
    char first = static_cast<char>(keyword[0] | 0x20);
    switch (keyword.size()) {
    case 7:
        index = first == 'n' ? 0 : first == 'b' ? 2 : -1;
        break;
    case 8:
        index = first == 'd' ? 1 : first == 'e' ? 3 : -1;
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
    if (index < 0)
        return -1;
    std::string_view entry = AreaKeywordTable[index];
    for (std::size_t i = 0; i < entry.size(); ++i)
        if ((keyword[i] | 0x20) != (entry[i] | 0x20))
            return -1;
    return index;
}
