// The one home for secret material: bytes, text and fixed-size keys. Every buffer these types
// ever release is cleared first (reallocations included), through the single routine `wipe`,
// so no copy of a secret outlives its holder.
#pragma once
#include <string.h>
#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <vector>

namespace vok {

/// Clears `n` bytes at `p` in a way the optimiser may not drop (explicit_bzero). Every holder
/// below wipes through this routine and no other.
inline void wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) explicit_bzero(p, n);
}

template <class T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    template <class U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept {
        wipe(p, n * sizeof(T));
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        return true;
    }
};

using Bytes = std::vector<std::uint8_t>;

/// Secret bytes of any length. A vector keeps every element on the heap, so the allocator sees
/// (and clears) every byte the container ever held.
using SecureBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

/// Secret text. Deliberately not a std::basic_string: a string keeps short contents in a
/// buffer inside the object, which no allocator sees and which survives a move or a growth.
/// Read it through view(); nothing converts it to a plain string behind the reader's back, and
/// it is moved, never copied, so the secret has one holder at a time.
class SecureString {
public:
    SecureString() = default;
    explicit SecureString(std::string_view text) : chars_(text.begin(), text.end()) {}
    SecureString(SecureString&&) noexcept = default;
    SecureString& operator=(SecureString&&) noexcept = default;
    SecureString(const SecureString&) = delete;
    SecureString& operator=(const SecureString&) = delete;
    ~SecureString() = default;

    std::string_view view() const noexcept { return {data(), chars_.size()}; }
    std::span<const std::uint8_t> bytes() const noexcept {
        return {reinterpret_cast<const std::uint8_t*>(data()), chars_.size()};
    }
    // Never a null pointer, even when empty, as C APIs (libyaml among them) expect of text.
    const char* data() const noexcept { return chars_.empty() ? &none_ : chars_.data(); }
    char* data() noexcept { return chars_.empty() ? &none_ : chars_.data(); }
    std::size_t size() const noexcept { return chars_.size(); }
    bool empty() const noexcept { return chars_.empty(); }

    void reserve(std::size_t n) { chars_.reserve(n); }
    void append(std::string_view text) { chars_.insert(chars_.end(), text.begin(), text.end()); }
    void push_back(char c) { chars_.push_back(c); }
    void clear() noexcept { chars_.clear(); }

private:
    std::vector<char, WipingAllocator<char>> chars_;
    // What data() points at while there are no characters: a NUL of this object's own.
    char none_ = '\0';
};

/// A fixed-size secret (a private scalar, a chain code) that lives inside its owner and is
/// cleared when the owner goes. Not copyable, so the secret has one place at a time; a move
/// takes the bytes over and clears where they were.
template <std::size_t N>
class SecureArray {
public:
    SecureArray() noexcept : bytes_{} {}
    SecureArray(SecureArray&& other) noexcept : bytes_(other.bytes_) { wipe(other.bytes_.data(), N); }
    SecureArray& operator=(SecureArray&& other) noexcept {
        if (this != &other) {
            bytes_ = other.bytes_;
            wipe(other.bytes_.data(), N);
        }
        return *this;
    }
    SecureArray(const SecureArray&) = delete;
    SecureArray& operator=(const SecureArray&) = delete;
    ~SecureArray() { wipe(bytes_.data(), N); }

    std::span<const std::uint8_t, N> view() const noexcept { return std::span<const std::uint8_t, N>(bytes_); }
    std::uint8_t* data() noexcept { return bytes_.data(); }
    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    static constexpr std::size_t size() noexcept { return N; }

private:
    std::array<std::uint8_t, N> bytes_;
};

}  // namespace vok
