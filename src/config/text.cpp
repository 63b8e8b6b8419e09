#include "config/text.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>

namespace {

// An owned block: its capacity, then the block itself.
TextBlock* newBlock(std::size_t capacity) {
    if (capacity > UINT32_MAX)
        throw std::bad_alloc();
    auto* memory = static_cast<std::uint32_t*>(
        ::operator new(sizeof(std::uint32_t) + sizeof(TextBlock) + capacity));
    memory[0] = static_cast<std::uint32_t>(capacity);
    return new (memory + 1) TextBlock{0};
}

// Chunks grow from small, so that a short file costs little, to a size
// that huge pages can back.
constexpr std::size_t firstChunkSize = 64 << 10;
constexpr std::size_t lastChunkSize = 2 * hugePageSize;

} // namespace

Text::Text(Text&& other) noexcept {
    if (other.owned())
        std::swap(bits_, other.bits_);
    else
        assign(other.view());
}

Text& Text::operator=(const Text& other) {
    if (this != &other)
        assign(other.view());
    return *this;
}

Text& Text::operator=(Text&& other) noexcept {
    if (this == &other)
        return *this;
    if (other.owned()) {
        release();
        std::swap(bits_, other.bits_);
    } else {
        assign(other.view());
    }
    return *this;
}

Text& Text::operator=(std::string_view bytes) {
    assign(bytes);
    return *this;
}

void Text::borrow(const TextBlock* block) {
    release();
    // Never written through: every change makes an owned block first.
    bits_ = reinterpret_cast<std::uintptr_t>(block);
}

std::size_t Text::capacity() const {
    return owned() ? reinterpret_cast<const std::uint32_t*>(block())[-1] : 0;
}

void Text::release() {
    if (owned())
        ::operator delete(reinterpret_cast<std::uint32_t*>(block()) - 1);
    bits_ = 0;
}

void Text::setSize(std::size_t size) {
    block()->word = static_cast<std::uint32_t>(size);
}

void Text::reserve(std::size_t size) {
    if (capacity() >= size && owned())
        return;
    std::size_t grown = std::max<std::size_t>({size, 16, 2 * capacity()});
    TextBlock* grownBlock = newBlock(grown);
    std::size_t keep = this->size();
    if (keep)
        std::memcpy(grownBlock->bytes(), data(), keep);
    release();
    adopt(grownBlock);
    setSize(keep);
}

void Text::assign(std::string_view bytes) {
    if (bytes.empty()) {
        clear();
        return;
    }
    // The bytes may lie in this text's own block: memmove, and copy before
    // letting go of a block.
    if (!owned() || capacity() < bytes.size()) {
        TextBlock* fresh = newBlock(bytes.size());
        std::memcpy(fresh->bytes(), bytes.data(), bytes.size());
        release();
        adopt(fresh);
    } else {
        std::memmove(block()->bytes(), bytes.data(), bytes.size());
    }
    setSize(bytes.size());
}

void Text::clear() {
    if (owned())
        setSize(0);
    else
        bits_ = 0;
}

Text& Text::operator+=(std::string_view bytes) {
    if (bytes.empty())
        return *this;
    std::string copy;
    std::size_t size = this->size();
    if (bytes.data() >= data() && bytes.data() < data() + size) {
        copy.assign(bytes); // appending part of itself
        bytes = copy;
    }
    reserve(size + bytes.size());
    std::memcpy(block()->bytes() + size, bytes.data(), bytes.size());
    setSize(size + bytes.size());
    return *this;
}

char& Text::operator[](std::size_t i) {
    reserve(size());
    return block()->bytes()[i];
}

std::ostream& operator<<(std::ostream& os, const Text& text) {
    return os << text.view();
}

const TextBlock* TextStore::writeBlock(char* at, std::string_view bytes) {
    auto* block = new (at) TextBlock{static_cast<std::uint32_t>(bytes.size())};
    if (!bytes.empty())
        std::memcpy(block->bytes(), bytes.data(), bytes.size());
    return block;
}

const TextBlock* TextStore::nextBlock(const TextBlock* block) {
    return reinterpret_cast<const TextBlock*>(reinterpret_cast<const char*>(block) +
                                              blockBytes(block->size()));
}

char* TextStore::allocate(std::size_t bytes) {
    if (bytes > firstChunkSize / 4) {
        // A large piece gets a chunk of its own; the current one stays open.
        chunks_.push_back(allocateChunk(bytes));
        return chunks_.back().get();
    }
    if (bytes > left_) {
        std::size_t size = chunkSize_ ? std::min(2 * chunkSize_, lastChunkSize) : firstChunkSize;
        chunks_.push_back(allocateChunk(size));
        chunkSize_ = size;
        next_ = chunks_.back().get();
        left_ = size;
    }
    char* at = next_;
    next_ += bytes;
    left_ -= bytes;
    return at;
}

const TextBlock* TextStore::keep(std::string_view bytes) {
    if (bytes.empty())
        return nullptr;
    if (bytes.size() > UINT32_MAX)
        throw std::bad_alloc();
    return writeBlock(allocate(blockBytes(bytes.size())), bytes);
}
