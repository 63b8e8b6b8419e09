// Byte strings with value semantics, one 64-bit word wide.
//
// A text either owns a heap block (its size and capacity, then the bytes)
// or borrows bytes that someone else keeps: the texts of a loaded file
// point into the file's own bytes, which the lists keep for as long as
// they live, so that a million area lines cost no copy and no allocation.
// A borrowing text packs its pointer and its length into the word (the
// length in the top 16 bits, which user-space pointers leave free); an
// owning one holds its block's pointer, whose top bits are 0. Copying any
// text, or changing a borrowing one, makes an owned block first, so a copy
// never shares storage that can change.
#pragma once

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
        auto address = reinterpret_cast<std::uint64_t>(bytes.data());
        if (bytes.size() >> (64 - lengthShift) || address >> lengthShift) {
            assign(bytes); // too long, or a pointer that needs every bit: a copy
            return;
        }
        release();
        bits_ = bytes.empty() ? 0 : address | std::uint64_t(bytes.size()) << lengthShift;
    }

    void assign(std::string_view bytes);
    void clear();
    Text& operator+=(std::string_view bytes);

    std::string_view view() const {
        if (bits_ >> lengthShift)
            return std::string_view(reinterpret_cast<const char*>(bits_ & pointerBits),
                                    static_cast<std::size_t>(bits_ >> lengthShift));
        return bits_ ? owned()->view() : std::string_view();
    }
    const char* data() const { return bits_ ? view().data() : ""; }
    std::size_t size() const { return view().size(); }
    bool empty() const { return size() == 0; }
    operator std::string_view() const { return view(); }
    std::string str() const { return std::string(view()); }
    char operator[](std::size_t i) const { return view()[i]; }
    char& operator[](std::size_t i);

    friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
    friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
    friend bool operator==(const Text& a, const char* b) { return a.view() == b; }

  private:
    struct Block {
        std::uint32_t size;
        std::uint32_t capacity;
        char* bytes() { return reinterpret_cast<char*>(this + 1); }
        std::string_view view() const {
            return std::string_view(reinterpret_cast<const char*>(this + 1), size);
        }
    };
    static constexpr unsigned lengthShift = 48;
    static constexpr std::uint64_t pointerBits = (std::uint64_t(1) << lengthShift) - 1;

    Block* owned() const { return reinterpret_cast<Block*>(bits_); }
    bool owning() const { return bits_ != 0 && (bits_ >> lengthShift) == 0; }
    void release() {
        if (owning())
            ::operator delete(owned());
        bits_ = 0;
    }
    // An owned block of at least capacity bytes, holding the current ones.
    void own(std::size_t capacity);

    std::uint64_t bits_ = 0;
};
