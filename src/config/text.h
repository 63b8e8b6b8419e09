// Byte strings with value semantics, one 64-bit word wide: that keeps an
// area node to 64 bytes, and a million area lines within 2.5 times their
// input (a text of two words would add 32 bytes to every line).
//
// A text either owns a heap block (its size and capacity, then the bytes)
// or borrows bytes that someone else keeps: the texts of a loaded file
// point into the file's own bytes, which the lists keep for as long as
// they live, so that a million area lines cost no copy and no allocation.
// An owning text holds its block's pointer as it is, whatever its top bits
// hold (tags, on hardware that has them); the block's alignment leaves its
// lowest bit 0. A borrowing text sets that bit and packs the length above
// it and the address, widened without sign, in the top 48 bits: every
// 32-bit address fits, and so does every 64-bit one that the common 48-bit
// address spaces hand out untagged; bytes at any other address are copied.
// Copying any text, or changing a borrowing one, makes an owned block
// first, so a copy never shares storage that can change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

class Text {
  public:
    Text() = default;
    Text(std::string_view bytes) { assign(bytes); }
    Text(const char* bytes) : Text(std::string_view(bytes)) {}
    Text(const std::string& bytes) : Text(std::string_view(bytes)) {}
    Text(const Text& other) : Text(other.view()) {}
    Text(Text&& other) noexcept : bits_(other.bits_) { other.bits_ = 0; }
    Text& operator=(const Text& other);
    Text& operator=(Text&& other) noexcept;
    Text& operator=(std::string_view bytes);
    Text& operator=(const char* bytes) { return *this = std::string_view(bytes); }
    Text& operator=(const std::string& bytes) { return *this = std::string_view(bytes); }
    ~Text() { release(); }

    // Lets go of the current bytes and borrows these, which the caller
    // keeps unchanged for as long as this text or a move of it lives.
    void borrow(std::string_view bytes) {
        std::uint64_t packed =
            packBorrowed(reinterpret_cast<std::uintptr_t>(bytes.data()), bytes.size());
        if (!packed && !bytes.empty()) {
            assign(bytes); // too long, or an address that needs the top bits: a copy
            return;
        }
        release();
        bits_ = packed;
    }

    // The borrowing form of size bytes at address, or 0 where it has none
    // (and for no bytes), and back: the seams of the packing.
    static std::uint64_t packBorrowed(std::uintptr_t address, std::size_t size) {
        auto wide = static_cast<std::uint64_t>(address);
        if (size == 0 || size > maxBorrowed || wide >> (64 - addressShift))
            return 0;
        return wide << addressShift | std::uint64_t(size) << 1 | borrowedBit;
    }
    static std::string_view unpackBorrowed(std::uint64_t bits) {
        return std::string_view(
            reinterpret_cast<const char*>(static_cast<std::uintptr_t>(bits >> addressShift)),
            static_cast<std::size_t>(bits >> 1 & maxBorrowed));
    }

    void assign(std::string_view bytes);

    std::string_view view() const {
        if (bits_ & borrowedBit)
            return unpackBorrowed(bits_);
        return bits_ ? owned()->view() : std::string_view();
    }
    const char* data() const { return bits_ ? view().data() : ""; }
    std::size_t size() const { return view().size(); }
    bool empty() const { return size() == 0; }
    operator std::string_view() const { return view(); }

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == b; }

    // How many texts own a block, over the whole process. Where none does,
    // destroying a text frees nothing, and a store of a million nodes that
    // borrow every byte need not walk them.
    static std::size_t ownedBlocks() { return owners.load(std::memory_order_relaxed); }

  private:
    // Sizes of a whole word, so that an owned text may be as long as memory
    // allows; owned texts are few (copies, and bytes that cannot be
    // borrowed), so their wider header costs nothing that shows.
    struct Block {
        std::size_t size;
        std::size_t capacity;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        std::string_view view() const {
            return std::string_view(reinterpret_cast<const char*>(this + 1), size);
        }
    };
    static constexpr std::uint64_t borrowedBit = 1;
    static constexpr unsigned addressShift = 16;
    static constexpr std::size_t maxBorrowed = (std::size_t(1) << (addressShift - 1)) - 1;
    static_assert(alignof(Block) > borrowedBit, "an owned block's pointer has its lowest bit 0");

    Block* owned() const { return reinterpret_cast<Block*>(static_cast<std::uintptr_t>(bits_)); }
    bool owning() const { return bits_ != 0 && !(bits_ & borrowedBit); }
    void release() {
        if (owning()) {
            ::operator delete(owned());
            owners.fetch_sub(1, std::memory_order_relaxed);
        }
        bits_ = 0;
    }
    // An owned block of at least capacity bytes, holding the current ones.
    void own(std::size_t capacity);

    static inline std::atomic<std::size_t> owners{0};
    std::uint64_t bits_ = 0;
};
