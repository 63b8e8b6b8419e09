// The key sort against an order written in the test from the rules, on
// the shapes that take each of its paths, on one thread and with the
// threaded sort forced onto small inputs at 2 and 8 threads.
#include "order/sortkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

// The tags, as the sort's TagSource sees them. Like the load's, its
// prefetch asks for what tagOf reads: for tag false where the tag lies (the
// string), for tag true its bytes. A key that is none of the sort's is
// counted, and fetched nothing for.
struct Tags {
    const std::vector<std::string>& tags;
    mutable std::atomic<std::size_t> strangeKeys{0};

    bool holds(const SortKey& key) const {
        return key.index < tags.size() && key.length == tags[key.index].size();
    }
    TagSource source() const {
        return TagSource{
            this,
            [](const void* context, const SortKey& key) {
                return std::string_view(static_cast<const Tags*>(context)->tags[key.index]);
            },
            [](const void* context, const SortKey& key, bool tag) {
                auto& self = *static_cast<const Tags*>(context);
                if (!self.holds(key)) {
                    ++self.strangeKeys;
                    return;
                }
                const std::string& place = self.tags[key.index];
                __builtin_prefetch(tag ? place.data() : reinterpret_cast<const char*>(&place));
            }};
    }
};

// The indexes of tags in the order that sortKeys gives them; with a stride
// above 1, of every stride-th tag alone, as the keys of a small class lie
// among the lines of others.
std::vector<std::uint32_t> sorted(const std::vector<std::string>& tags, unsigned threads,
                                  std::size_t parallelFrom, std::size_t stride = 1) {
    // No room past the keys, so that a read beyond them is an address error.
    std::vector<SortKey> keys;
    keys.reserve((tags.size() + stride - 1) / stride);
    for (std::size_t i = 0; i < tags.size(); i += stride)
        keys.push_back(sortKeyOf(tags[i], static_cast<std::uint32_t>(i)));
    Tags source{tags};
    sortKeys(keys.data(), keys.size(), source.source(), threads, parallelFrom);
    EXPECT_EQ(source.strangeKeys, 0u) << "keys fetched that are not the sort's";
    std::vector<std::uint32_t> order;
    for (const SortKey& key : keys)
        order.push_back(key.index);
    return order;
}

// The order of the rules: tags compare byte by byte, each byte a signed
// value and the end of a tag a byte of 0; equal tags keep their indexes'
// order.
std::vector<std::uint32_t> reference(const std::vector<std::string>& tags) {
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        const std::string &x = tags[a], &y = tags[b];
        for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
            int p = i < x.size() ? static_cast<signed char>(x[i]) : 0;
            int q = i < y.size() ? static_cast<signed char>(y[i]) : 0;
            if (p != q)
                return p < q;
        }
        return a < b;
    };
    std::vector<std::uint32_t> order(tags.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), before);
    return order;
}

// One thread; the threaded sort forced from any size at 2 and 8 threads,
// whatever the machine's core count; and 8 threads from 1000 keys, so that
// the smaller inputs take the one-thread path.
struct Threads {
    unsigned count;
    std::size_t parallelFrom;
};
constexpr Threads threadSettings[] = {{1, 0}, {2, 0}, {8, 0}, {8, 1000}};

std::string randomBytes(std::mt19937& random, std::size_t length, const std::string& alphabet) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i)
        bytes += alphabet[random() % alphabet.size()];
    return bytes;
}

// Tags of one shape each, with many repeated, so that ties are tested too.
std::vector<std::string> shape(const std::string& name, std::mt19937& random, std::size_t count) {
    const std::string mixed = std::string("ABab.09\x01\x7f") + "\x80\xc1\xe9\xff";
    const std::string high = "\x80\x81\xa0\xc3\xe9\xfe\xff";
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < count; ++i) {
        std::string tag;
        if (name == "short mixed bytes") {
            tag = randomBytes(random, random() % 6, mixed);
        } else if (name == "high bytes") {
            tag = randomBytes(random, 1 + random() % 20, high);
        } else if (name == "prefix of 100 bytes") {
            tag = std::string(100, 'P') + randomBytes(random, random() % 4, mixed);
        } else if (name == "prefixes around 16 and 32") {
            static const std::size_t lengths[] = {14, 15, 16, 17, 31, 32, 33};
            tag =
                std::string(lengths[random() % 7], 'Q') + randomBytes(random, random() % 3, mixed);
        } else if (name == "runs of one letter") {
            tag = std::string(1 + random() % 300, 'A');
        } else if (name == "runs that go on with high bytes") {
            tag = std::string(1 + random() % 40, 'A') + (random() % 2 ? "\xe9" : "B");
        } else if (name == "equal long tags") {
            tag = std::string(106, 'E');
        } else if (name == "empty and equal") {
            tag = random() % 3 ? "" : "T";
        } else if (name == "realistic") {
            static const char* const prefixes[] = {"FIDO.", "FIDONET.SYSOP.",
                                                   "EUROPE.GERMANY.BBS.SYSOP.", "RU.\xc1\xc2."};
            tag = std::string(prefixes[random() % 4]) + randomBytes(random, random() % 8, mixed);
        }
        tags.push_back(tag);
    }
    return tags;
}

TEST(KeySort, MatchesTheRulesOnEveryShape) {
    const char* const shapes[] = {
        "short mixed bytes",         "high bytes",         "prefix of 100 bytes",
        "prefixes around 16 and 32", "runs of one letter", "runs that go on with high bytes",
        "equal long tags",           "empty and equal",    "realistic"};
    std::mt19937 random(20261222);
    for (const char* name : shapes) {
        for (std::size_t count : {2u, 31u, 33u, 700u, 5000u}) {
            std::vector<std::string> tags = shape(name, random, count);
            std::vector<std::uint32_t> want = reference(tags);
            for (const Threads& t : threadSettings)
                ASSERT_EQ(sorted(tags, t.count, t.parallelFrom), want)
                    << name << ", " << count << " keys, " << t.count << " threads";
        }
    }
}

// Keys that come in order or in reverse are only checked, or turned round
// with each run of one tag kept in input order; one pair out of place
// anywhere must send them through the whole sort.
TEST(KeySort, InputsInOrderOrInReverse) {
    const char* const shapes[] = {"short mixed bytes", "prefixes around 16 and 32",
                                  "equal long tags", "empty and equal", "realistic"};
    std::mt19937 random(20270103);
    for (const char* name : shapes) {
        for (std::size_t count : {2u, 33u, 5000u}) {
            std::vector<std::string> tags = shape(name, random, count);
            std::vector<std::string> ordered;
            for (std::uint32_t i : reference(tags))
                ordered.push_back(tags[i]);
            std::vector<std::string> reversed(ordered.rbegin(), ordered.rend());
            std::vector<std::pair<const char*, std::vector<std::string>>> inputs = {
                {"in order", ordered}, {"in reverse", reversed}};
            for (auto [what, input] : std::vector(inputs)) {
                for (std::size_t at : {std::size_t(0), std::min(count / 2, count - 2), count - 2}) {
                    std::swap(input[at], input[at + 1]);
                    inputs.emplace_back(what, input);
                    std::swap(input[at], input[at + 1]);
                }
            }
            for (const auto& [what, input] : inputs) {
                // The same keys far apart, among tags that are not theirs.
                constexpr std::size_t stride = 5;
                std::vector<std::string> apart(input.size() * stride, "OTHER");
                for (std::size_t i = 0; i < input.size(); ++i)
                    apart[i * stride] = input[i];
                std::vector<std::uint32_t> expected = reference(input);
                for (std::uint32_t& index : expected)
                    index *= stride;
                for (const Threads& t : threadSettings) {
                    ASSERT_EQ(sorted(input, t.count, t.parallelFrom), reference(input))
                        << name << " " << what << ", " << count << " keys, " << t.count
                        << " threads";
                    ASSERT_EQ(sorted(apart, t.count, t.parallelFrom, stride), expected)
                        << name << " " << what << " apart, " << count << " keys, " << t.count
                        << " threads";
                }
            }
        }
    }
}

TEST(KeySort, TagsUpToTheLongestAKeyCanHold) {
    // Where tags part beyond 16 KiB, up to the 65535 bytes a key can hold.
    std::mt19937 random(65535);
    for (std::size_t around : {16383u, 65500u}) {
        std::vector<std::string> tags;
        for (std::size_t i = 0; i < 40; ++i) {
            std::size_t length = std::min<std::size_t>(around - 20 + random() % 40, 65535 - 1);
            tags.push_back(std::string(length, 'A') + (random() % 2 ? "\xe9" : "B"));
        }
        for (const Threads& t : threadSettings)
            ASSERT_EQ(sorted(tags, t.count, t.parallelFrom), reference(tags))
                << around << ", " << t.count << " threads";
    }
}

TEST(KeySort, KeysCarryTheirFieldsThrough) {
    std::vector<std::string> tags = {"B", "A", "B", "A"};
    std::vector<SortKey> keys;
    for (std::uint32_t i = 0; i < tags.size(); ++i)
        keys.push_back(sortKeyOf(tags[i], i, static_cast<std::uint16_t>(100 + i)));
    Tags source{tags};
    sortKeys(keys.data(), keys.size(), source.source(), 1, 0);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
    for (const SortKey& key : keys) {
        got.emplace_back(key.index, key.spare);
        EXPECT_EQ(key.length, 1u);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                       {1, 101}, {3, 103}, {0, 100}, {2, 102}}));
}

} // namespace
