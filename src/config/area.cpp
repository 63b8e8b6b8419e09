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
    // Called for every line read and written: compare in place.
    for (int i = 0; i < areaKeywordCount; ++i) {
        std::string_view entry = AreaKeywordTable[i];
        if (entry.size() != keyword.size())
            continue;
        std::size_t k = 0;
        while (k < entry.size() && upperAscii(keyword[k]) == entry[k])
            ++k;
        if (k == entry.size())
            return i;
    }
    return -1;
}
