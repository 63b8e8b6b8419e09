// Finishing a load is three steps over the area lines: the keys of each
// class are sorted (sortkeys.h); each key then takes in its line's place,
// in random order but before any node is made, and the places go; the
// nodes are made in chain order from the keys, which go as they are used.
// So memory never holds the places and the nodes, nor many keys and the
// nodes, at once (1M equal tags: peak 2.16 times the input, where keeping
// the places beside the nodes took 2.50). Each node is linked to its
// neighbours, which lie beside it in one array, so the last two steps are
// shared out in parts of the chain where a load is large.
#include "order/load.h"

#include "order/store.h"
#include "order/threads.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Every so many keys the pages of those that have made their nodes are
// given back (1M random lines: peak 147 MB with, 165 MB without).
constexpr std::size_t releaseEvery = std::size_t(1) << 13;

// What a sorted key becomes once its tag bytes have done their work: its
// line's place and where the tag lies in the line, all a node needs.
struct NodeSource {
    LinePlace place;
    std::uint16_t tagAt;
    std::uint16_t tagLength;
    std::uint32_t unused;
};
static_assert(sizeof(NodeSource) <= sizeof(SortKey));

std::string_view lineOf(const LinePlace& place) {
    return std::string_view(place.line, place.length);
}

LinePlace placeOf(std::string_view line, const LineFields& fields) {
    auto at = [&](std::string_view field) {
        return static_cast<std::uint16_t>(field.data() - line.data());
    };
    auto length = static_cast<std::uint16_t>(line.size());
    return LinePlace{line.data(), length, at(fields.path),
                     static_cast<std::uint16_t>(fields.path.size()),
                     fields.options.empty() ? length : at(fields.options)};
}

// The record of a loaded line.
void fillRecord(const NodeSource& source, int classIndex, AreaRecord& record) {
    const LinePlace& place = source.place;
    std::string_view line = lineOf(place);
    record.keyword.borrow(line.substr(0, AreaKeywordTable[classIndex].size()));
    record.tag.borrow(line.substr(source.tagAt, source.tagLength));
    record.path.borrow(line.substr(place.pathAt, place.pathLength));
    record.options.borrow(line.substr(place.optionsAt));
    record.valid = 1;
    if (classIndex == deletedAreaClass)
        readDeletedNumber(line, record);
}

// Where the sort finds a key's tag when sixteen bytes do not decide, and
// what it fetches ahead: the tag, or the place that leads to it.
TagSource tagsOf(const LinePlace* places) {
    return TagSource{places,
                     [](const void* context, const SortKey& key) {
                         const LinePlace& place = static_cast<const LinePlace*>(context)[key.index];
                         return lineOf(place).substr(key.spare, key.length);
                     },
                     [](const void* context, const SortKey& key, bool tag) {
                         auto place = static_cast<const LinePlace*>(context) + key.index;
                         __builtin_prefetch(tag ? place->line + key.spare
                                                : reinterpret_cast<const char*>(place));
                     }};
}

// The chain of a finished load: class c's keys hold positions start[c] to
// start[c + 1].
struct Chain {
    Load& load;
    AreaNode* nodes;
    std::size_t start[areaKeywordCount + 1] = {};
    std::size_t firstArrival = 0; // position of the first line taken
    std::size_t total() const { return start[areaKeywordCount]; }
};

// Runs work(c, keys, from, to) for the keys from to to of each class c
// that chain positions begin to end hold.
template <typename Work> void forKeys(Chain& chain, std::size_t begin, std::size_t end, Work work) {
    for (int c = 0; c < areaKeywordCount; ++c) {
        std::size_t from = std::max(begin, chain.start[c]);
        std::size_t to = std::min(end, chain.start[c + 1]);
        if (from < to)
            work(c, chain.load.keys[c].items(), from - chain.start[c], to - chain.start[c]);
    }
}

void takePlaces(Chain& chain, std::size_t begin, std::size_t end) {
    const LinePlace* places = chain.load.places.items();
    forKeys(chain, begin, end, [&](int c, SortKey* keys, std::size_t from, std::size_t to) {
        for (std::size_t k = from; k < to; ++k) {
            const SortKey key = keys[k];
            if (key.index == 0)
                chain.firstArrival = chain.start[c] + k;
            NodeSource source{places[key.index], key.spare, key.length, 0};
            std::memcpy(&keys[k], &source, sizeof source);
        }
    });
}

void makeNodes(Chain& chain, std::size_t begin, std::size_t end) {
    AreaNode* nodes = chain.nodes;
    std::size_t total = chain.total();
    forKeys(chain, begin, end, [&](int c, SortKey* keys, std::size_t from, std::size_t to) {
        std::size_t released = from;
        for (std::size_t k = from; k < to; ++k) {
            if (k - released >= releaseEvery) {
                releasePages(keys + released, keys + k);
                released = k;
            }
            NodeSource source;
            std::memcpy(&source, &keys[k], sizeof source);
            std::size_t i = chain.start[c] + k;
            AreaNode* node = new (nodes + i) AreaNode;
            fillRecord(source, c, node->record);
            node->prev = i > 0 ? nodes + i - 1 : nullptr;
            node->next = i + 1 < total ? nodes + i + 1 : nullptr;
        }
        releasePages(keys + released, keys + to);
    });
}

// Runs step on parts of the chain, side by side where the load is large.
// The steps allocate nothing, so no thread can run out of memory in them.
template <typename Step> void shareChain(Chain& chain, const LoadSettings& settings, Step step) {
    std::size_t total = chain.total();
    if (settings.threads < 2 || total < settings.parallelFrom) {
        step(chain, 0, total);
        return;
    }
    // Four parts a thread even out parts that take longer than others.
    std::size_t parts = 4 * std::size_t(settings.threads);
    shareWork(settings.threads, parts, [&](std::size_t part) {
        step(chain, total * part / parts, total * (part + 1) / parts);
    });
}

void orderAreaLines(Load& load, const LoadSettings& settings, ListStore& store, AreaList& areas) {
    std::size_t total = load.places.count();
    TagSource tags = tagsOf(load.places.items());
    KeyClass classes[areaKeywordCount];
    for (int c = 0; c < areaKeywordCount; ++c)
        classes[c] = KeyClass{load.keys[c].items(), load.keys[c].count(), &load.arrival[c]};
    sortClasses(classes, areaKeywordCount, tags, settings.threads, settings.parallelFrom);
    store.nodes.reserve(total);
    Chain chain{load, reinterpret_cast<AreaNode*>(store.nodes.extend(total))};
    for (int c = 0; c < areaKeywordCount; ++c)
        chain.start[c + 1] = chain.start[c] + load.keys[c].count();
    shareChain(chain, settings, takePlaces);
    load.places.release();
    shareChain(chain, settings, makeNodes);
    store.madeNodes = total;
    for (auto& keys : load.keys)
        keys.release();
    areas.head = chain.nodes;
    areas.cursor = chain.nodes + chain.firstArrival;
}

} // namespace

LoadSettings machineLoadSettings() {
    LoadSettings settings;
    settings.threads = allowedCpus();
    return settings;
}

struct AppendedLines {
    GrowingArray<SortKey> keys[areaKeywordCount];
    GrowingArray<LinePlace> places;
    Arrival arrival[areaKeywordCount];
};

namespace {

// Copies from's items to to, each changed by change, and gives back the
// pages of those copied as it goes, so that memory does not hold both.
template <typename Item, typename Change>
void moveItems(GrowingArray<Item>& from, Item* to, Change change) {
    const Item* items = from.items();
    for (std::size_t done = 0; done < from.count();) {
        std::size_t end = std::min(from.count(), done + releaseEvery);
        for (std::size_t i = done; i < end; ++i) {
            to[i] = items[i];
            change(to[i]);
        }
        releasePages(items + done, items + end);
        done = end;
    }
    from.release();
}

} // namespace

Load::Load() = default;
Load::~Load() = default;

void expectAreaLines(Load& load, std::size_t lines) {
    std::size_t bytes = lines * sizeof(LinePlace);
    std::size_t huge = hugePageFor(2 * bytes);
    if (huge)
        bytes = (bytes + huge - 1) / huge * huge;
    try {
        load.places.reserve(bytes / sizeof(LinePlace));
    } catch (const std::bad_alloc&) {
    }
}

void joinLoad(Load& load, unsigned threads) {
    std::size_t parts = load.appended.size();
    if (parts == 0)
        return;
    // Where each part's places and keys of each class go.
    constexpr std::size_t columns = areaKeywordCount + 1;
    std::vector<std::size_t> at(parts * columns);
    std::size_t total[columns] = {load.places.count()};
    for (int c = 0; c < areaKeywordCount; ++c)
        total[c + 1] = load.keys[c].count();
    for (std::size_t i = 0; i < parts; ++i) {
        const AppendedLines& part = *load.appended[i];
        for (std::size_t k = 0; k < columns; ++k) {
            at[i * columns + k] = total[k];
            total[k] += k == 0 ? part.places.count() : part.keys[k - 1].count();
        }
    }
    // Room for everything first: where memory runs out, nothing has moved.
    load.places.reserve(total[0] - load.places.count());
    for (int c = 0; c < areaKeywordCount; ++c)
        load.keys[c].reserve(total[c + 1] - load.keys[c].count());
    LinePlace* places = load.places.items();
    load.places.extend(total[0] - load.places.count());
    SortKey* keys[areaKeywordCount];
    for (int c = 0; c < areaKeywordCount; ++c) {
        keys[c] = load.keys[c].items();
        load.keys[c].extend(total[c + 1] - load.keys[c].count());
    }
    shareWork(threads, parts, [&](std::size_t i) {
        AppendedLines& part = *load.appended[i];
        const std::size_t* where = &at[i * columns];
        auto offset = static_cast<std::uint32_t>(where[0]);
        moveItems(part.places, places + where[0], [](LinePlace&) {});
        for (int c = 0; c < areaKeywordCount; ++c)
            moveItems(part.keys[c], keys[c] + where[c + 1],
                      [offset](SortKey& key) { key.index += offset; });
    });
    // Each part's keys came as its arrival says; where they meet the keys
    // before them, one look tells.
    TagSource tags = tagsOf(places);
    for (std::size_t i = 0; i < parts; ++i) {
        const AppendedLines& part = *load.appended[i];
        for (int c = 0; c < areaKeywordCount; ++c) {
            std::size_t where = at[i * columns + c + 1];
            if (where == (i + 1 < parts ? at[(i + 1) * columns + c + 1] : total[c + 1]))
                continue;
            Arrival& arrival = load.arrival[c];
            arrival.ordered = arrival.ordered && part.arrival[c].ordered;
            arrival.reversed = arrival.reversed && part.arrival[c].reversed;
            if (where > 0)
                arriveAfter(arrival, keys[c][where - 1], keys[c][where], tags);
        }
    }
    load.appended.clear();
    load.appendedLines = 0;
}

void loadComment(Load& load, std::string_view line) {
    ListStore& store = storeOf(load.store);
    addComment(store, store.lastComment)->text.borrow(line);
}

bool loadAreaLine(Load& load, int classIndex, std::string_view line, const LineFields& fields) {
    if (!load.appended.empty())
        joinLoad(load, 1);
    std::size_t index = load.places.count();
    if (index >= load.areaLineLimit)
        return false;
    auto tagAt = static_cast<std::uint16_t>(fields.tag.data() - line.data());
    load.places.push(placeOf(line, fields));
    GrowingArray<SortKey>& keys = load.keys[classIndex];
    SortKey key = sortKeyOf(fields.tag, static_cast<std::uint32_t>(index), tagAt);
    // While it is fresh in the cache, the line is compared with the last of
    // its class, which the sort then need not do.
    Arrival& arrival = load.arrival[classIndex];
    if ((arrival.ordered || arrival.reversed) && keys.count() > 0)
        arriveAfter(arrival, keys.items()[keys.count() - 1], key, tagsOf(load.places.items()));
    keys.push(key);
    return true;
}

bool appendLoad(Load& into, Load& part) {
    joinLoad(part, 1);
    std::size_t lines = part.places.count();
    std::size_t offset = into.places.count() + into.appendedLines;
    if (lines > into.areaLineLimit - offset)
        return false;
    // Room for everything first: where memory runs out, nothing has moved.
    ListStore* from = part.store ? part.store.get() : nullptr;
    ListStore* to = from ? &storeOf(into.store) : nullptr;
    std::unique_ptr<AppendedLines> appended;
    if (offset > 0 && lines > 0) {
        into.appended.reserve(into.appended.size() + 1);
        appended = std::make_unique<AppendedLines>();
    }
    if (from)
        takeComments(*to, *from);

    // Into a load that has taken no area line, the arrays themselves move;
    // after lines, they wait for joinLoad.
    if (offset == 0) {
        into.places.swap(part.places);
        for (int c = 0; c < areaKeywordCount; ++c) {
            into.keys[c].swap(part.keys[c]);
            into.arrival[c] = part.arrival[c];
        }
    } else if (appended) {
        appended->places.swap(part.places);
        for (int c = 0; c < areaKeywordCount; ++c) {
            appended->keys[c].swap(part.keys[c]);
            appended->arrival[c] = part.arrival[c];
        }
        into.appended.push_back(std::move(appended));
        into.appendedLines += lines;
    }
    for (auto& keys : part.keys)
        keys.release();
    part.places.release();
    return true;
}

void finishLoad(Load& load, std::vector<Chunk>& input, const LoadSettings& settings,
                AreaList& areas, CommentList& comments) {
    joinLoad(load, settings.threads);
    ListStore& store = storeOf(load.store);
    store.input.reserve(store.input.size() + input.size());
    for (Chunk& chunk : input)
        store.input.push_back(std::move(chunk));
    input.clear();
    if (load.places.count() > 0)
        orderAreaLines(load, settings, store, areas);
    comments.head = comments.cursor = store.firstComment;
    areas.store = std::move(load.store);
}
