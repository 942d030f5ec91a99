// A record of the heap blocks a test program releases, to show that no block holding key
// material goes back to the allocator unwiped. Linking freed_blocks.cpp replaces the program's
// global operator new and delete: while a FreedBlockLog lives, every block released through
// operator delete is copied into it (the bytes that were asked for) before it is freed.
// StackResidue does the same for the stack: what the functions a test called left below it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vok::test {

void record_freed_block(const void* p, std::size_t size) noexcept;

class FreedBlockLog {
public:
    FreedBlockLog();  // one at a time
    ~FreedBlockLog();
    FreedBlockLog(const FreedBlockLog&) = delete;
    /// Stops recording; what was recorded stays for the questions below.
    void stop() noexcept;
    FreedBlockLog& operator=(const FreedBlockLog&) = delete;

    /// Whether some released block held `needle`.
    bool contains(std::span<const std::uint8_t> needle) const;
    bool contains(std::string_view needle) const {
        return contains({reinterpret_cast<const std::uint8_t*>(needle.data()), needle.size()});
    }
    /// Whether some released block held any 16-byte piece of `secret` (every 8th offset).
    bool contains_piece_of(std::span<const std::uint8_t> secret) const;
    bool contains_piece_of(std::string_view secret) const {
        return contains_piece_of({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    }
    std::size_t blocks() const;

private:
    friend void record_freed_block(const void* p, std::size_t size) noexcept;
    unsigned char* data_ = nullptr;  // malloc'd, so recording never calls operator new
    std::size_t size_ = 0, capacity_ = 0, blocks_ = 0;
};

/// Overwrites `depth` bytes of the stack below the caller with zeros, so that a StackResidue
/// taken later shows only what was written after.
void clear_stack(std::size_t depth) noexcept;

/// The bytes of the stack below the caller, as the functions it called before left them. Make
/// one before the calls (it allocates), clear_stack, make the calls from the same function, then
/// capture(): it copies without calling anything, so the copy disturbs nothing it reads.
class StackResidue {
public:
    explicit StackResidue(std::size_t depth);
    ~StackResidue();
    StackResidue(const StackResidue&) = delete;
    StackResidue& operator=(const StackResidue&) = delete;

    void capture() noexcept;
    /// Whether the captured bytes hold any 16-byte piece of `secret` (every 8th offset).
    bool contains_piece_of(std::span<const std::uint8_t> secret) const;
    bool contains_piece_of(std::string_view secret) const {
        return contains_piece_of({reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()});
    }

private:
    unsigned char* data_;
    std::size_t depth_;
};

}  // namespace vok::test
