// Texts and the places of collected lines at every kind of address: 32-bit
// addresses at and above 2 GiB, which a signed widening would spoil, and
// 64-bit ones whose top bits hold a tag or a fifth level of page tables,
// which a borrowing text cannot pack and must copy.
#include "config/instream.h"
#include "config/reader.h"
#include "inprocess.h"
#include "order/lists.h"
#include "order/threads.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/mman.h>

namespace {

TEST(Text, BorrowsFromEveryUntaggedAddress) {
    constexpr bool wide = sizeof(std::uintptr_t) == 8;
    struct Case {
        std::uint64_t address;
        std::size_t size;
        bool packs;
    } cases[] = {
        {0x1000, 1, true},
        {0x7ffff000, 8190, true},
        {0x80000000, 5, true}, // 2 GiB: the sign bit of a 32-bit address
        {0xc0000010, 32767, true},
        {0xfffff001, 8190, true},
        {0x80000000, 32768, false}, // longer than a packed length holds
        {0x7fffffffe000ull, 12, wide},
        {0xfffffffff000ull, 12, wide},      // a 48-bit address space's top
        {0x0100000000000000ull, 12, false}, // five-level page tables
        {0x0b007fffb0001000ull, 12, false}, // an arm64 memory tag
        {0xff007fff00000000ull, 12, false}, // a top byte in use
        {0xffffffff80000000ull, 12, false}, // a 32-bit address widened with sign
    };
    for (const auto& c : cases) {
        if (c.address > UINTPTR_MAX)
            continue; // no such pointer here
        auto address = static_cast<std::uintptr_t>(c.address);
        std::uint64_t bits = Text::packBorrowed(address, c.size);
        EXPECT_EQ(bits != 0, c.packs) << std::hex << c.address << " " << std::dec << c.size;
        if (bits) {
            std::string_view back = Text::unpackBorrowed(bits);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(back.data()), address)
                << std::hex << c.address;
            EXPECT_EQ(back.size(), c.size) << std::hex << c.address;
        }
    }
    EXPECT_EQ(Text::packBorrowed(0x1000, 0), 0u) << "no bytes borrow nothing";
}

// Anonymous memory at or above address, or null where none can be had.
char* mapAtOrAbove(std::uint64_t address, std::size_t size) {
    for (int attempt = 0; attempt < 64; ++attempt, address += 16 << 20) {
        if (address + size - 1 > UINTPTR_MAX)
            return nullptr;
        void* wanted = reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
        void* got = mmap(wanted, size, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == wanted)
            return static_cast<char*>(got);
        if (got != MAP_FAILED)
            munmap(got, size); // a kernel that takes the address as a hint only
    }
    return nullptr;
}

std::string sampleConfig() {
    std::string text = "; areas at a high address\n\n";
    for (int i = 0; i < 3000; ++i)
        text += (i % 7 == 0 ? "DeletedArea " + std::to_string(i) + " " : std::string("EchoArea ")) +
                "AREA." + std::to_string(i * 7919 % 3001) + " msg/" + std::to_string(i) +
                (i % 3 ? " -$ -p2:280/4711\n" : "\n");
    return text;
}

// A load whose bytes lie at addresses that the old packing refused or
// spoiled, on one thread and shared out: the records are those of the same
// bytes loaded anywhere, and their copies own their bytes.
TEST(Text, LoadsAndCopiesFromHighAddresses) {
    const std::string text = sampleConfig();
    const Loaded reference = loadBytes(text);
    ASSERT_EQ(reference.result, 1);
    // On 64-bit machines, near the top of a 47-bit address space: the low
    // ones are the sanitizers' there.
    const std::vector<std::uint64_t> places =
        sizeof(std::uintptr_t) == 4 ? std::vector<std::uint64_t>{0x80000000, 0xc0000000, 0xf0000000}
                                    : std::vector<std::uint64_t>{0x7f0000000000ull};
    for (std::uint64_t place : places) {
        std::size_t size = (text.size() + 0xffff) & ~std::size_t(0xffff);
        char* bytes = mapAtOrAbove(place, size);
        ASSERT_NE(bytes, nullptr) << "no memory can be mapped at " << std::hex << place;
        std::memcpy(bytes, text.data(), text.size());
        for (unsigned threads : {1u, 4u}) {
            InStream in;
            attachBytes(in, bytes, bytes + text.size());
            AreaList areas;
            CommentList comments;
            EXPECT_EQ(loadConfig(areas, in, comments, LoadSettings{threads, 0, 0}), 1)
                << std::hex << place;
            std::vector<AreaRecord> records;
            traverse(areas, [&](AreaNode& node) { records.push_back(node.record); });
            EXPECT_TRUE(sameRecords(records, reference.areas)) << std::hex << place;
            ASSERT_FALSE(records.empty());
            EXPECT_FALSE(records[0].tag.data() >= bytes && records[0].tag.data() < bytes + size)
                << "a copy owns its bytes";
            EXPECT_TRUE(areas.head->record.tag.data() >= bytes &&
                        areas.head->record.tag.data() < bytes + size)
                << "a loaded record borrows the bytes read, at " << std::hex << place;
            std::vector<std::string> seen;
            traverse(comments,
                     [&](CommentNode& node) { seen.push_back(std::string(node.text.view())); });
            EXPECT_EQ(seen, reference.comments) << std::hex << place;
        }
        munmap(bytes, size);
    }
}

} // namespace
