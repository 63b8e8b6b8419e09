// The key sort against std::stable_sort with the tag order written
// straight from its rules, on the shapes that take each of its paths, with
// one thread and with several forced onto small inputs.
#include "order/lists.h"
#include "order/sortkeys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

std::string_view tagOf(const void* context, const SortKey& key) {
    return (*static_cast<const std::vector<std::string>*>(context))[key.index];
}

void prefetchNothing(const void*, const SortKey&, bool) {}

// The indexes of tags in the order that sortKeys gives them.
std::vector<std::uint32_t> sorted(const std::vector<std::string>& tags, unsigned threads,
                                  std::size_t parallelFrom) {
    std::vector<SortKey> keys;
    for (std::size_t i = 0; i < tags.size(); ++i)
        keys.push_back(sortKeyOf(tags[i], static_cast<std::uint32_t>(i)));
    sortKeys(keys.data(), keys.size(), TagSource{&tags, tagOf, prefetchNothing}, threads,
             parallelFrom);
    std::vector<std::uint32_t> order;
    for (const SortKey& key : keys)
        order.push_back(key.index);
    return order;
}

std::vector<std::uint32_t> reference(const std::vector<std::string>& tags) {
    std::vector<std::uint32_t> order(tags.size());
    std::iota(order.begin(), order.end(), 0u);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return tagBefore(tags[a], tags[b]); });
    return order;
}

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

TEST(KeySort, MatchesStableSortOnEveryShape) {
    const char* const shapes[] = {
        "short mixed bytes",         "high bytes",         "prefix of 100 bytes",
        "prefixes around 16 and 32", "runs of one letter", "runs that go on with high bytes",
        "equal long tags",           "empty and equal",    "realistic"};
    struct Threads {
        unsigned count;
        std::size_t parallelFrom;
    } settings[] = {{1, 0}, {4, 0}, {3, 1000}, {16, 0}};
    std::mt19937 random(20261222);
    for (const char* name : shapes) {
        for (std::size_t count : {2u, 31u, 33u, 700u, 5000u}) {
            std::vector<std::string> tags = shape(name, random, count);
            std::vector<std::uint32_t> want = reference(tags);
            for (const Threads& t : settings)
                ASSERT_EQ(sorted(tags, t.count, t.parallelFrom), want)
                    << name << ", " << count << " keys, " << t.count << " threads";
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
        for (unsigned threads : {1u, 4u})
            ASSERT_EQ(sorted(tags, threads, 0), reference(tags)) << around << ", " << threads;
    }
}

TEST(KeySort, KeysCarryTheirFieldsThrough) {
    std::vector<std::string> tags = {"B", "A", "B", "A"};
    std::vector<SortKey> keys;
    for (std::uint32_t i = 0; i < tags.size(); ++i)
        keys.push_back(sortKeyOf(tags[i], i, static_cast<std::uint16_t>(100 + i)));
    sortKeys(keys.data(), keys.size(), TagSource{&tags, tagOf, prefetchNothing}, 1, 0);
    std::vector<std::pair<std::uint32_t, std::uint16_t>> got;
    for (const SortKey& key : keys) {
        got.emplace_back(key.index, key.spare);
        EXPECT_EQ(key.length, 1u);
    }
    EXPECT_EQ(got, (std::vector<std::pair<std::uint32_t, std::uint16_t>>{
                       {1, 101}, {3, 103}, {0, 100}, {2, 102}}));
}

} // namespace
