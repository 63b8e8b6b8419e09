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
    // Called for every line read: picked by length and first letter, then
    // compared in place. Or-ing in 0x20 lowers an ASCII letter and turns no
    // other byte into one, so the keywords, all letters, compare exactly in
    // any case.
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
    std::string_view entry = AreaKeywordTable[index];
    for (std::size_t i = 0; i < entry.size(); ++i)
        if ((keyword[i] | 0x20) != (entry[i] | 0x20))
            return -1;
    return index;
}

bool isDeletedArea(std::string_view keyword) {
    return keyword.size() == AreaKeywordTable[deletedAreaClass].size() &&
           areaClassOf(keyword) == deletedAreaClass;
}
