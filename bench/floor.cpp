// floor: a plain program that writes, for a file made by bench/generate, the
// bytes quendra writes for it, as a yardstick for quendra's speed:
//   floor [-j THREADS] FILE > output
// Each thread reads its share of the file into one buffer, then takes the
// lines that start in its share: it finds their fields sixteen bytes at a
// time, makes a 24-byte key for each area line (the class, the first 19 tag
// bytes flipped so that unsigned order is signed order, and the line's
// offset) and sorts its keys, keying tags that tie on those bytes again on
// the bytes after them. The sorted runs are cut at common splitters; each
// thread merges one slice of all of them and formats it, the first straight
// to standard output after the comments, the others into buffers written in
// order once all are done. THREADS defaults to the CPUs the process may run
// on; with 1 no thread is started.
//
// It is written for generate's files only and trusts what they never break:
// no NUL, Ctrl-Z or over-long line; no whitespace but space, tab and CR LF;
// a comment line always followed by an area line, so that no empty line and
// no field of a comment line carries over; every area line complete, with a
// path that does not occur earlier in its line, no whitespace after its
// options, and a number field on every DeletedArea line (written back as it
// stands, as quendra does); at most one area line per 16 bytes. What it
// costs: the input, its keys and all output but the first thread's are held
// at once.
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Compared as three unsigned words in turn. The class and the first 19 tag
// bytes, each flipped so that unsigned order is signed order and padded
// with 0x80, the place of an ended tag; then the line's offset in the
// input, which is its input order and leads back to all its fields.
struct Key {
    std::uint64_t high, middle, low;
};

constexpr std::size_t keyTagBytes = 19;
constexpr std::size_t bytesPerArea = 16; // no area line of the files is shorter
constexpr std::size_t padding = 64;      // after the input, so scans may overrun

// The fields of one area line, as pointers into the input.
struct Fields {
    const char *number, *tag, *path, *options, *next;
    std::size_t keywordLength, numberLength, tagLength, pathLength, optionsLength;
};

// Where a part's output goes: the first part's straight to standard output
// through one block, every other part's into a buffer of its own, written
// when every part is done.
struct Output {
    char* begin = nullptr;
    char* at = nullptr;
    char* end = nullptr;
    bool streams = false;
};

struct Part {
    const char* begin;
    const char* end;
    Key* keys; // of its area lines, in room for one per 16 bytes
    std::size_t count = 0;
    std::vector<std::pair<const char*, std::size_t>> comments;
    std::size_t longestTag = 0, longestPath = 0, longestOptions = 0, longestNumber = 0;
    Output output;
};

const char* inputName;
int input;
char* data;
std::size_t dataSize;
std::atomic<bool> failed{false};
std::vector<Part> parts;
std::vector<Key> splitters;
std::size_t tagWidth, pathWidth, lineBound;

// Anonymous memory on huge pages where the kernel has them, never freed:
// the process ends soon after.
void* allocate(std::size_t size) {
    void* memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::fprintf(stderr, "floor: %s\n", std::strerror(errno));
        std::exit(1);
    }
    madvise(memory, size, MADV_HUGEPAGE);
    return memory;
}

// The first byte at or after p that is 0x20 or below, unsigned.
const char* nextSpace(const char* p) {
#ifdef __SSE2__
    const __m128i top = _mm_set1_epi8(0x20);
    for (;; p += 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(bytes, top), bytes));
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
    }
#else
    while (static_cast<unsigned char>(*p) > 0x20)
        ++p;
    return p;
#endif
}

const char* skipBlanks(const char* p) {
    while (*p == ' ' || *p == '\t')
        ++p;
    return p;
}

const char* lineFeed(const char* p, const char* end) {
    return static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
}

int keywordClass(const char* p, std::size_t length) {
    static const char* const names[] = {"NETAREA",  "DUPEAREA",  "BADAREA",
                                        "ECHOAREA", "LOCALAREA", "DELETEDAREA"};
    static const std::size_t lengths[] = {7, 8, 7, 8, 9, 11};
    for (int i = 0; i < 6; ++i)
        if (lengths[i] == length && strncasecmp(p, names[i], length) == 0)
            return i;
    return -1;
}

// The tag of an area line of the class, whose keyword ends at p.
const char* tagOf(const char* p, int klass) {
    p = skipBlanks(p);
    return klass == 5 ? skipBlanks(nextSpace(p)) : p;
}

// The rest of an area line, after its keyword of keywordLength bytes.
Fields split(const char* line, std::size_t keywordLength, int klass) {
    Fields f;
    f.keywordLength = keywordLength;
    const char* p = skipBlanks(line + keywordLength);
    f.number = p;
    f.numberLength = 0;
    if (klass == 5) {
        const char* e = nextSpace(p);
        f.numberLength = static_cast<std::size_t>(e - p);
        p = skipBlanks(e);
    }
    const char* e = nextSpace(p);
    f.tag = p;
    f.tagLength = static_cast<std::size_t>(e - p);
    p = skipBlanks(e);
    e = nextSpace(p);
    f.path = p;
    f.pathLength = static_cast<std::size_t>(e - p);
    p = skipBlanks(e);
    const char* feed = *p == '\r' ? p + 1 : lineFeed(p, p + 8192);
    f.options = p;
    f.optionsLength = static_cast<std::size_t>(feed - 1 - p);
    f.next = feed + 1;
    return f;
}

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t count) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < count; ++i)
        word = word << 8 | bytes[i];
    return word;
}

// The key of the tag bytes from `tag` to the whitespace after them.
Key makeKey(int klass, const char* tag, const char* line) {
    unsigned char bytes[1 + keyTagBytes];
    bytes[0] = static_cast<unsigned char>(klass);
    bool ended = false;
    for (std::size_t i = 0; i < keyTagBytes; ++i) {
        ended = ended || static_cast<unsigned char>(tag[i]) <= 0x20;
        bytes[1 + i] = ended ? 0x80 : static_cast<unsigned char>(tag[i] ^ 0x80);
    }
    return Key{bigEndian(bytes, 8), bigEndian(bytes + 8, 8),
               bigEndian(bytes + 16, 4) << 32 | static_cast<std::uint64_t>(line - data)};
}

const char* lineOf(const Key& key) {
    return data + static_cast<std::uint32_t>(key.low);
}

int classOf(const Key& key) {
    return static_cast<int>(key.high >> 56);
}

int valueAt(const char* p) {
    return static_cast<unsigned char>(*p) <= 0x20 ? 0 : static_cast<signed char>(*p);
}

// Signed byte order of two tags from byte `from` on, the end of a tag (the
// whitespace after it) counting as 0.
int compareTails(const Key& a, const Key& b, std::size_t from) {
    const char* x = tagOf(nextSpace(lineOf(a)), classOf(a)) + from;
    const char* y = tagOf(nextSpace(lineOf(b)), classOf(b)) + from;
#ifdef __SSE2__
    const __m128i top = _mm_set1_epi8(0x20);
    for (;; x += 16, y += 16) {
        __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
        unsigned stop = ~static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(u, v))) & 0xffff;
        stop |= static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(u, top), u)));
        if (stop != 0) {
            unsigned i = static_cast<unsigned>(__builtin_ctz(stop));
            return valueAt(x + i) - valueAt(y + i);
        }
    }
#else
    for (;; ++x, ++y)
        if (*x != *y || valueAt(x) == 0)
            return valueAt(x) - valueAt(y);
#endif
}

// Key order, for keys of tags whose first `from` bytes agree and that hold
// the bytes after those.
inline bool keyBefore(const Key& a, const Key& b, std::size_t from = 0) {
    if (a.high != b.high)
        return a.high < b.high;
    if (a.middle != b.middle)
        return a.middle < b.middle;
    std::uint64_t x = a.low >> 32, y = b.low >> 32;
    if (x != y)
        return x < y;
    // The last key byte is a tag byte, not the padding, only when both tags
    // run on past the key.
    if ((x & 0xff) != 0x80) {
        int order = compareTails(a, b, from + keyTagBytes);
        if (order != 0)
            return order < 0;
    }
    return static_cast<std::uint32_t>(a.low) < static_cast<std::uint32_t>(b.low);
}

// As a type, so that the sort and the heap inline it.
struct KeyOrder {
    std::size_t from = 0;
    bool operator()(const Key& a, const Key& b) const { return keyBefore(a, b, from); }
};

// Key words alone, ties going by input order: the order of the tags as far
// as the keys hold them.
struct WordOrder {
    bool operator()(const Key& a, const Key& b) const {
        if (a.high != b.high)
            return a.high < b.high;
        if (a.middle != b.middle)
            return a.middle < b.middle;
        return a.low < b.low;
    }
};

bool runsOn(const Key& key) {
    return (key.low >> 32 & 0xff) != 0x80;
}

bool sameWords(const Key& a, const Key& b) {
    return a.high == b.high && a.middle == b.middle && a.low >> 32 == b.low >> 32;
}

// Sorts keys in key order, keys of tags whose first `from` bytes agree and
// that hold the bytes after those. Key words alone decide first; then each
// group whose tags all run on past their keys is keyed again on the bytes
// that follow and sorted so, which spares the sort most reads of the lines.
// Past a few rounds of that, the tags are long and alike, and are compared
// as wholes.
void sortKeys(Key* first, Key* last, std::size_t from) {
    if (from >= 6 * keyTagBytes) {
        std::sort(first, last, KeyOrder{from});
        return;
    }
    std::sort(first, last, WordOrder());
    std::vector<Key> next;
    for (Key* group = first; group != last;) {
        Key* end = group + 1;
        while (end != last && sameWords(*group, *end))
            ++end;
        if (end - group > 1 && runsOn(*group)) {
            next.clear();
            for (Key* k = group; k != end; ++k) {
                const char* line = lineOf(*k);
                int klass = classOf(*k);
                const char* tag = tagOf(nextSpace(line), klass) + from + keyTagBytes;
                next.push_back(makeKey(klass, tag, line));
            }
            sortKeys(next.data(), next.data() + next.size(), from + keyTagBytes);
            for (std::size_t i = 0; i < next.size(); ++i)
                group[i].low = (group[i].low >> 32 << 32) | (next[i].low & 0xffffffff);
        }
        group = end;
    }
}

void parse(Part& part) {
    const char* p = part.begin;
    while (p < part.end) {
        const char* line = p;
        if (*p == ';') {
            const char* feed = lineFeed(p, part.end);
            part.comments.emplace_back(line, static_cast<std::size_t>(feed - line - 1));
            p = feed + 1;
            continue;
        }
        const char* e = nextSpace(p);
        int klass = keywordClass(p, static_cast<std::size_t>(e - p));
        if (klass < 0) {
            p = lineFeed(e, part.end) + 1;
            continue;
        }
        Fields f = split(line, static_cast<std::size_t>(e - p), klass);
        part.keys[part.count++] = makeKey(klass, f.tag, line);
        part.longestTag = std::max(part.longestTag, f.tagLength);
        part.longestPath = std::max(part.longestPath, f.pathLength);
        part.longestOptions = std::max(part.longestOptions, f.optionsLength);
        part.longestNumber = std::max(part.longestNumber, f.numberLength);
        p = f.next;
    }
}

char* put(char* out, const char* text, std::size_t length) {
    std::memcpy(out, text, length);
    return out + length;
}

char* spaces(char* out, std::size_t count) {
    std::memset(out, ' ', count);
    return out + count;
}

char* format(char* out, const Key& key) {
    const char* line = lineOf(key);
    int klass = classOf(key);
    Fields f = split(line, static_cast<std::size_t>(nextSpace(line) - line), klass);
    out = put(out, line, f.keywordLength);
    out = spaces(out, f.keywordLength <= 9 ? 10 - f.keywordLength : 1);
    std::size_t tagPad = tagWidth - f.tagLength;
    if (klass == 5) {
        out = put(out, f.number, f.numberLength);
        *out++ = ' ';
        tagPad = tagPad > 10 ? tagPad - 10 : 1;
    }
    out = put(out, f.tag, f.tagLength);
    out = spaces(out, tagPad);
    out = put(out, f.path, f.pathLength);
    out = spaces(out, pathWidth - f.pathLength);
    out = put(out, f.options, f.optionsLength);
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

bool writeAll(const char* bytes, std::size_t size) {
    while (size != 0) {
        ssize_t wrote = write(1, bytes, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0) {
            if (!failed.exchange(true))
                std::fprintf(stderr, "floor: standard output: %s\n", std::strerror(errno));
            return false;
        }
        bytes += wrote;
        size -= static_cast<std::size_t>(wrote);
    }
    return true;
}

// Room for n more bytes.
void reserve(Output& output, std::size_t n) {
    if (output.streams && output.at + n > output.end) {
        writeAll(output.begin, static_cast<std::size_t>(output.at - output.begin));
        output.at = output.begin;
    }
}

void emit(Output& output, const Key& key) {
    reserve(output, lineBound);
    output.at = format(output.at, key);
}

constexpr std::ptrdiff_t ahead = 16; // lines fetched before they are formatted

// A run's slice between two splitters (or its ends).
struct Cursor {
    const Key* at;
    const Key* end;
};

// This part's slice of every sorted run.
std::vector<Cursor> slices(std::size_t t) {
    std::vector<Cursor> slices;
    for (const Part& run : parts) {
        const Key* begin = run.keys;
        const Key* end = begin + run.count;
        const Key* from =
            t == 0 ? begin : std::lower_bound(begin, end, splitters[t - 1], KeyOrder());
        const Key* to =
            t + 1 == parts.size() ? end : std::lower_bound(begin, end, splitters[t], KeyOrder());
        if (from != to)
            slices.push_back(Cursor{from, to});
    }
    return slices;
}

// Merges the slices into the output. The lines a few keys ahead in each
// slice are fetched early: the heap compares them.
void merge(Output& output, std::vector<Cursor> heap) {
    auto later = [](const Cursor& a, const Cursor& b) { return keyBefore(*b.at, *a.at); };
    std::make_heap(heap.begin(), heap.end(), later);
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        Cursor& next = heap.back();
        emit(output, *next.at);
        if (++next.at == next.end) {
            heap.pop_back();
            continue;
        }
        if (next.end - next.at > ahead)
            __builtin_prefetch(lineOf(next.at[ahead]));
        std::push_heap(heap.begin(), heap.end(), later);
    }
}

void writePart(std::size_t t) {
    Part& part = parts[t];
    Output& output = part.output;
    // One run needs no merge.
    std::vector<Cursor> slice =
        parts.size() > 1 ? slices(t)
                         : std::vector<Cursor>{Cursor{part.keys, part.keys + part.count}};
    if (t == 0) {
        std::size_t size = std::max<std::size_t>(1 << 20, 2 * lineBound);
        output.begin = static_cast<char*>(allocate(size));
        output.end = output.begin + size;
        output.streams = true;
    } else {
        std::size_t count = 0;
        for (const Cursor& c : slice)
            count += static_cast<std::size_t>(c.end - c.at);
        // The most this part can take, of which only what it writes is touched.
        output.begin = static_cast<char*>(allocate(count * lineBound + 1));
    }
    output.at = output.begin;
    if (t == 0)
        for (const Part& each : parts)
            for (const auto& [text, length] : each.comments) {
                reserve(output, length + 2);
                output.at = put(output.at, text, length);
                output.at = put(output.at, "\r\n", 2);
            }
    if (slice.size() > 1) {
        merge(output, std::move(slice));
    } else if (!slice.empty()) {
        for (const Key* k = slice[0].at; k != slice[0].end; ++k) {
            if (slice[0].end - k > ahead)
                __builtin_prefetch(lineOf(k[ahead]));
            emit(output, *k);
        }
    }
    if (output.streams)
        writeAll(output.begin, static_cast<std::size_t>(output.at - output.begin));
}

// The start of the first line at or after offset.
std::size_t lineStart(std::size_t offset) {
    if (offset == 0 || offset >= dataSize)
        return std::min(offset, dataSize);
    const char* feed = lineFeed(data + offset - 1, data + dataSize);
    return feed ? static_cast<std::size_t>(feed + 1 - data) : dataSize;
}

// Each thread reads its own share of the file.
void readShare(std::size_t t) {
    std::size_t from = dataSize * t / parts.size(), to = dataSize * (t + 1) / parts.size();
    while (from < to) {
        ssize_t got = pread(input, data + from, to - from, static_cast<off_t>(from));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            if (!failed.exchange(true))
                std::fprintf(stderr, "floor: %s: %s\n", inputName,
                             got < 0 ? std::strerror(errno) : "file shrank while read");
            return;
        }
        from += static_cast<std::size_t>(got);
    }
}

// After the read, on one thread: each part's lines and the room for their keys.
void placeParts() noexcept {
    // A line feed stops the last line's scans; the zeros of the mapping
    // after it stop any other.
    data[dataSize] = '\n';
    std::size_t threads = parts.size(), room = 0;
    for (std::size_t t = 0; t < threads; ++t) {
        Part& part = parts[t];
        part.begin = data + lineStart(dataSize * t / threads);
        part.end = data + lineStart(dataSize * (t + 1) / threads);
        room += static_cast<std::size_t>(part.end - part.begin) / bytesPerArea + 1;
    }
    // Touched only as far as each part fills it.
    Key* keys = static_cast<Key*>(allocate(room * sizeof(Key)));
    for (Part& part : parts) {
        part.keys = keys;
        keys += static_cast<std::size_t>(part.end - part.begin) / bytesPerArea + 1;
    }
}

// Between the sort and the merge, on one thread: the column widths and the
// splitters, from keys sampled evenly out of every run.
void settle() noexcept {
    std::size_t longestTag = 0, longestPath = 0, longestOptions = 0, longestNumber = 0;
    for (const Part& part : parts) {
        longestTag = std::max(longestTag, part.longestTag);
        longestPath = std::max(longestPath, part.longestPath);
        longestOptions = std::max(longestOptions, part.longestOptions);
        longestNumber = std::max(longestNumber, part.longestNumber);
    }
    tagWidth = longestTag + 1;
    pathWidth = longestPath + 1;
    lineBound = 12 + longestNumber + 1 + tagWidth + pathWidth + longestOptions + 2;
    if (parts.size() == 1)
        return;
    constexpr std::size_t perRun = 64;
    std::vector<Key> samples;
    for (const Part& run : parts)
        for (std::size_t i = 0; i < perRun && run.count != 0; ++i)
            samples.push_back(run.keys[(2 * i + 1) * run.count / (2 * perRun)]);
    std::sort(samples.begin(), samples.end(), KeyOrder());
    for (std::size_t t = 1; t < parts.size(); ++t)
        splitters.push_back(samples[t * samples.size() / parts.size()]);
}

std::size_t allowedCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return static_cast<std::size_t>(std::max(1, CPU_COUNT(&set)));
    return 1;
}

bool openInput(const char* name) {
    inputName = name;
    input = open(name, O_RDONLY);
    struct stat st;
    if (input < 0 || fstat(input, &st) != 0) {
        std::fprintf(stderr, "floor: %s: %s\n", name, std::strerror(errno));
        return false;
    }
    dataSize = static_cast<std::size_t>(st.st_size);
    if (dataSize > UINT32_MAX) {
        std::fprintf(stderr, "floor: %s: larger than 4 GB\n", name);
        return false;
    }
    data = static_cast<char*>(allocate(dataSize + padding));
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t threads = allowedCpus();
    int opt;
    while ((opt = getopt(argc, argv, "j:")) != -1) {
        if (opt != 'j' || std::atoi(optarg) < 1) {
            std::fprintf(stderr, "usage: floor [-j THREADS] FILE\n");
            return 2;
        }
        threads = static_cast<std::size_t>(std::atoi(optarg));
    }
    if (optind + 1 != argc) {
        std::fprintf(stderr, "usage: floor [-j THREADS] FILE\n");
        return 2;
    }
    if (!openInput(argv[optind]))
        return 1;
    parts.resize(threads);

    std::barrier read(static_cast<std::ptrdiff_t>(threads), placeParts);
    std::barrier sorted(static_cast<std::ptrdiff_t>(threads), settle);
    auto work = [&](std::size_t t) {
        readShare(t);
        read.arrive_and_wait();
        if (failed)
            return;
        Part& part = parts[t];
        parse(part);
        sortKeys(part.keys, part.keys + part.count, 0);
        sorted.arrive_and_wait();
        writePart(t);
    };
    std::vector<std::thread> helpers;
    for (std::size_t t = 1; t < threads; ++t)
        helpers.emplace_back(work, t);
    work(0);
    for (std::thread& helper : helpers)
        helper.join();
    for (std::size_t t = 1; t < threads && !failed; ++t) {
        const Output& output = parts[t].output;
        writeAll(output.begin, static_cast<std::size_t>(output.at - output.begin));
    }
    return failed ? 1 : 0;
}
