/*
 * Replaces a text's bytes. Copies go through assign, which overwrites an owned block that is large
 * enough, and otherwise fills a new one made by own and moves it in. The old block goes only after
 * the allocation, so a failed one leaves the text unchanged.
 */
#include "config/text.h"

#include <algorithm>
#include <cstring>
#include <new>

Text& Text::operator=(const Text& other) {
    if (this != &other)
        assign(other.view());
    return *this;
}

Text& Text::operator=(Text&& other) noexcept {
    if (this != &other) {
        release();
        bits_ = other.bits_;
        other.bits_ = 0;
    }
    return *this;
}

Text& Text::operator=(std::string_view bytes) {
    assign(bytes);
    return *this;
}

void Text::own(std::size_t capacity) {
    std::string_view now = view();
    if (owning() && owned()->capacity >= capacity)
        return;
    // Doubling spares repeated growth: 20 bytes asked to hold 21 get 40.
    capacity = std::max({capacity, 2 * now.size(), std::size_t(16)});
    void* memory = ::operator new(sizeof(Block) + capacity);
    auto* block = new (memory) Block{now.size(), capacity};
    if (!now.empty())
        std::memcpy(block->bytes(), now.data(), now.size());
    // When the text owns its block, now points into it, so the copy comes first.
    release();
    owners.fetch_add(1, std::memory_order_relaxed);
    bits_ = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(block));
}

void Text::assign(std::string_view bytes) {
    if (bytes.empty()) {
        release();
        return;
    }
    // The bytes may lie in this text's own block: memmove, and copy before
    // letting go of a block.
    if (owning() && owned()->capacity >= bytes.size()) {
        std::memmove(owned()->bytes(), bytes.data(), bytes.size());
        owned()->size = bytes.size();
        return;
    }
    // bytes may view this text, which therefore stays untouched until the copy is filled.
    Text copy;
    copy.own(bytes.size());
    std::memcpy(copy.owned()->bytes(), bytes.data(), bytes.size());
    copy.owned()->size = bytes.size();
    *this = std::move(copy);
}
