// A unit of work of a list run: consecutive users of the list, read by the driver, minted by one
// worker, written out in the list's order.
#pragma once
#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <vector>

namespace vok::cmdmint {

/// A user of the chunk: its line, and where its name and body lie in Chunk::text.
struct Entry {
    std::uint64_t line;
    std::size_t name_at, name_size, body_at, body_size;
};

/// A fault of one line, for "LIST:LINE: REASON".
struct LineError {
    std::uint64_t line;
    std::string reason;
};

/// A name's place in the duplicate check: 96 bits of its SHA-256 and its line. Sixteen bytes
/// a user, where keeping the names themselves would cost as much as the names; two different
/// names share 96 bits with a chance of about n^2 / 2^97.
struct NameMark {
    std::uint64_t high;
    std::uint32_t low;
    std::uint32_t line;
    auto operator<=>(const NameMark&) const = default;
};

/// A key's place in the check for one key under two names: 64 bits of the SHA-256 of its body
/// and its line, twelve bytes a user.
struct KeyMark {
    std::array<std::uint32_t, 2> hash;
    std::uint32_t line;
    auto operator<=>(const KeyMark&) const = default;
};

struct Chunk {
    std::string text;  // names and bodies, back to back
    std::vector<Entry> entries;
    std::vector<LineError> errors;
    std::vector<NameMark> marks;
    std::vector<KeyMark> key_marks;
    std::string out;  // NAME TAB URL LF for each entry, when nothing failed
    bool done = false;

    void clear() {
        text.clear();
        entries.clear();
        errors.clear();
        marks.clear();
        key_marks.clear();
        out.clear();
        done = false;
    }
};

}  // namespace vok::cmdmint
