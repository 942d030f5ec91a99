#include "freed_blocks.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace vok::test {
namespace {

FreedBlockLog* active = nullptr;  // test programs only
bool recording = false;           // guards against recording the log's own growth

// Every block carries its requested size in front, so that delete knows how much was asked for,
// and starts zeroed: what a block holds when it goes was written while it lived, never left
// over from an earlier user of the same memory (C libraries free without wiping).
constexpr std::size_t HEADER = 16;

void* allocate(std::size_t size) {
    void* base = std::calloc(1, size + HEADER);
    if (!base) throw std::bad_alloc();
    *static_cast<std::size_t*>(base) = size;
    return static_cast<unsigned char*>(base) + HEADER;
}

void release(void* p) noexcept {
    if (!p) return;
    void* base = static_cast<unsigned char*>(p) - HEADER;
    record_freed_block(p, *static_cast<std::size_t*>(base));
    std::free(base);
}

}  // namespace

void record_freed_block(const void* p, std::size_t size) noexcept {
    FreedBlockLog* log = active;
    if (!log || recording || size == 0) return;
    recording = true;
    if (log->size_ + size > log->capacity_) {
        const std::size_t capacity = (log->size_ + size) * 2;
        if (auto* grown = static_cast<unsigned char*>(std::realloc(log->data_, capacity))) {
            log->data_ = grown;
            log->capacity_ = capacity;
        }
    }
    if (log->size_ + size <= log->capacity_) {
        std::memcpy(log->data_ + log->size_, p, size);
        log->size_ += size;
        ++log->blocks_;
    }
    recording = false;
}

FreedBlockLog::FreedBlockLog() { active = this; }
void FreedBlockLog::stop() noexcept {
    if (active == this) active = nullptr;
}
FreedBlockLog::~FreedBlockLog() {
    stop();
    std::free(data_);
}

bool FreedBlockLog::contains(std::span<const std::uint8_t> needle) const {
    return data_ && !needle.empty() && memmem(data_, size_, needle.data(), needle.size()) != nullptr;
}

bool FreedBlockLog::contains_piece_of(std::span<const std::uint8_t> secret) const {
    for (std::size_t at = 0; at + 16 <= secret.size(); at += 8)
        if (contains(secret.subspan(at, 16))) return true;
    return false;
}

std::size_t FreedBlockLog::blocks() const { return blocks_; }

namespace {

bool holds_piece_of(const unsigned char* data, std::size_t size, std::span<const std::uint8_t> secret) {
    for (std::size_t at = 0; at + 16 <= secret.size(); at += 8)
        if (memmem(data, size, secret.data() + at, 16) != nullptr) return true;
    return false;
}

}  // namespace

[[gnu::noinline]] void clear_stack(std::size_t depth) noexcept {
    auto* area = static_cast<unsigned char*>(__builtin_alloca(depth));
    std::memset(area, 0, depth);
    asm volatile("" : : "r"(area) : "memory");
}

StackResidue::StackResidue(std::size_t depth)
    : data_(static_cast<unsigned char*>(std::calloc(1, depth))), depth_(depth) {
    if (!data_) throw std::bad_alloc();
}
StackResidue::~StackResidue() { std::free(data_); }

// Reads below its own frame, where the callees of its caller ran: memory no C++ object owns any
// more, so the sanitizers must not look and no call may write there first.
[[gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void StackResidue::capture() noexcept {
    const auto* top = static_cast<const volatile unsigned char*>(__builtin_frame_address(0));
    for (std::size_t i = 0; i < depth_; ++i)
        data_[i] = top[-static_cast<std::ptrdiff_t>(depth_) + static_cast<std::ptrdiff_t>(i)];
}

bool StackResidue::contains_piece_of(std::span<const std::uint8_t> secret) const {
    return holds_piece_of(data_, depth_, secret);
}

}  // namespace vok::test

void* operator new(std::size_t size) { return vok::test::allocate(size); }
void* operator new[](std::size_t size) { return vok::test::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return vok::test::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { vok::test::release(p); }
void operator delete[](void* p) noexcept { vok::test::release(p); }
void operator delete(void* p, std::size_t) noexcept { vok::test::release(p); }
void operator delete[](void* p, std::size_t) noexcept { vok::test::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { vok::test::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { vok::test::release(p); }
