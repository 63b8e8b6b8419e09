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

std::string upperAscii(std::string_view text) {
    std::string upper(text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - ('a' - 'A'));
    }
    return upper;
}

int areaClassOf(std::string_view keyword) {
    return lookupAreaKeyword(upperAscii(keyword), AreaKeywordTable, areaKeywordCount);
}
