#include "config/text.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <ostream>

namespace {

TextBlock* newBlock(std::size_t capacity) {
    void* memory = ::operator new(sizeof(TextBlock) + capacity);
    return new (memory) TextBlock{0, static_cast<std::uint32_t>(capacity)};
}

// Chunks grow from small, so that a short file costs little, to a size
// that huge pages can back.
constexpr std::size_t firstChunkSize = 64 << 10;
constexpr std::size_t lastChunkSize = 2 * hugePageSize;

} // namespace

Text::Text(Text&& other) noexcept {
    if (other.owned()) {
        block_ = other.block_;
        other.block_ = nullptr;
    } else {
        assign(other.view());
    }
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
        block_ = other.block_;
        other.block_ = nullptr;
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
    block_ = const_cast<TextBlock*>(block);
}

void Text::release() {
    if (owned())
        ::operator delete(block_);
    block_ = nullptr;
}

void Text::reserve(std::size_t size) {
    if (owned() && block_->capacity >= size)
        return;
    std::size_t capacity = size < 16 ? 16 : size;
    if (owned())
        capacity = capacity < 2 * std::size_t(block_->capacity) ? 2 * block_->capacity : capacity;
    TextBlock* grown = newBlock(capacity);
    grown->size = static_cast<std::uint32_t>(this->size());
    if (grown->size)
        std::memcpy(grown->bytes(), data(), grown->size);
    release();
    block_ = grown;
}

void Text::assign(std::string_view bytes) {
    if (bytes.empty()) {
        clear();
        return;
    }
    // The bytes may lie in this text's own block; copy before letting go.
    if (!owned() || block_->capacity < bytes.size()) {
        TextBlock* fresh = newBlock(bytes.size());
        std::memcpy(fresh->bytes(), bytes.data(), bytes.size());
        fresh->size = static_cast<std::uint32_t>(bytes.size());
        release();
        block_ = fresh;
        return;
    }
    std::memmove(block_->bytes(), bytes.data(), bytes.size());
    block_->size = static_cast<std::uint32_t>(bytes.size());
}

void Text::clear() {
    if (owned())
        block_->size = 0;
    else
        block_ = nullptr;
}

Text& Text::operator+=(std::string_view bytes) {
    if (bytes.empty())
        return *this;
    std::string joined;
    std::size_t size = this->size();
    if (owned() && bytes.data() >= data() && bytes.data() < data() + size) {
        joined.assign(bytes); // appending part of itself
        bytes = joined;
    }
    reserve(size + bytes.size());
    std::memcpy(block_->bytes() + size, bytes.data(), bytes.size());
    block_->size = static_cast<std::uint32_t>(size + bytes.size());
    return *this;
}

char& Text::operator[](std::size_t i) {
    reserve(size());
    return block_->bytes()[i];
}

std::ostream& operator<<(std::ostream& os, const Text& text) {
    return os << text.view();
}

const TextBlock* TextStore::keep(std::string_view bytes) {
    if (bytes.empty())
        return nullptr;
    // Blocks are kept 4-byte aligned for their two size fields.
    std::size_t need = (sizeof(TextBlock) + bytes.size() + 3) & ~std::size_t(3);
    char* at;
    if (need > firstChunkSize / 4) {
        // A large block gets a chunk of its own; the current one stays open.
        chunks_.push_back(allocateChunk(need));
        at = chunks_.back().get();
    } else {
        if (need > left_) {
            std::size_t size =
                chunkSize_ ? std::min(2 * chunkSize_, lastChunkSize) : firstChunkSize;
            chunks_.push_back(allocateChunk(size));
            chunkSize_ = size;
            next_ = chunks_.back().get();
            left_ = size;
        }
        at = next_;
        next_ += need;
        left_ -= need;
    }
    auto* block = new (at) TextBlock{static_cast<std::uint32_t>(bytes.size()), 0};
    std::memcpy(block->bytes(), bytes.data(), bytes.size());
    return block;
}
