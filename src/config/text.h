// Byte strings with value semantics, one pointer wide.
//
// A text points to a block: a 32-bit size, then the bytes. The lowest bit of
// the pointer, free since blocks are 4-byte aligned, marks a block that the
// text owns, which has its capacity in the 32 bits before it; so a text
// knows whether to free its block without touching it. Any other block sits
// in a TextStore, whose owner guarantees that it outlives every text that
// borrows it; such a block is never written or freed through a text. Copying any text, or
// changing a borrowing one, makes an owned block first, so a copy never
// shares storage that can change.
//
// The point is size: the records of a million area lines keep their texts
// in a few large store chunks, four bytes of overhead each, instead of in
// millions of heap blocks.
#pragma once

#include "config/chunk.h"

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct TextBlock {
    std::uint32_t word; // the size
    std::uint32_t size() const { return word; }
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const { return reinterpret_cast<const char*>(this + 1); }
    std::string_view view() const { return std::string_view(bytes(), size()); }
};

class Text {
  public:
    Text() = default;
    Text(std::string_view bytes) { assign(bytes); }
    Text(const char* bytes) : Text(std::string_view(bytes)) {}
    Text(const std::string& bytes) : Text(std::string_view(bytes)) {}
    Text(const Text& other) : Text(other.view()) {}
    Text(Text&& other) noexcept;
    Text& operator=(const Text& other);
    Text& operator=(Text&& other) noexcept;
    Text& operator=(std::string_view bytes);
    Text& operator=(const char* bytes) { return *this = std::string_view(bytes); }
    Text& operator=(const std::string& bytes) { return *this = std::string_view(bytes); }
    ~Text() { release(); }

    // Lets go of the current bytes and borrows block, which a TextStore
    // holds (or null, for no bytes).
    void borrow(const TextBlock* block);

    void assign(std::string_view bytes);
    void clear();
    Text& operator+=(std::string_view bytes);

    const char* data() const { return bits_ ? block()->bytes() : ""; }
    std::size_t size() const { return bits_ ? block()->size() : 0; }
    bool empty() const { return size() == 0; }
    std::string_view view() const { return std::string_view(data(), size()); }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    char operator[](std::size_t i) const { return data()[i]; }
    char& operator[](std::size_t i);

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == b; }

  private:
    static constexpr std::uintptr_t ownedTag = 1;
    TextBlock* block() const { return reinterpret_cast<TextBlock*>(bits_ & ~ownedTag); }
    bool owned() const { return (bits_ & ownedTag) != 0; }
    void adopt(TextBlock* owned) { bits_ = reinterpret_cast<std::uintptr_t>(owned) | ownedTag; }
    std::size_t capacity() const;
    void release();
    void reserve(std::size_t size); // owned block of at least size, contents kept
    void setSize(std::size_t size);

    std::uintptr_t bits_ = 0; // the block, tagged when owned
};

std::ostream& operator<<(std::ostream& os, const Text& text);

// Append-only storage for blocks that texts borrow. It hands out space from
// large chunks and frees them all at once when it goes away.
class TextStore {
  public:
    // Bytes that a block of size bytes takes, kept a multiple of four.
    static std::size_t blockBytes(std::size_t size) {
        return (sizeof(TextBlock) + size + 3) & ~std::size_t(3);
    }
    // Writes a block holding bytes at at, which has blockBytes of room.
    static const TextBlock* writeBlock(char* at, std::string_view bytes);
    // The block written right after block.
    static const TextBlock* nextBlock(const TextBlock* block);

    // Room for bytes bytes (a multiple of four), in one piece.
    char* allocate(std::size_t bytes);
    // A block holding a copy of bytes, or null for no bytes.
    const TextBlock* keep(std::string_view bytes);

  private:
    std::vector<Chunk> chunks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t chunkSize_ = 0;
};
