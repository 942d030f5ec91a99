// The duplicate checks of a list run: each name's mark kept (sixteen bytes a user, not the
// name), and at the end the lines whose name came before; the same for keys (twelve bytes).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "bin/cmdmint/batch_chunk.h"

namespace vok::cmdmint {

class NameMarks {
public:
    void add(const std::vector<NameMark>& marks) { marks_.insert(marks_.end(), marks.begin(), marks.end()); }
    /// Each line whose name is also on an earlier line, in line order ("the name is also on
    /// line N", N the first); the marks are released.
    std::vector<LineError> take_doubles();

private:
    std::vector<NameMark> marks_;
};

/// The check for one key under two names, which is allowed (one person, two accounts) but more
/// often a copying slip: each key's mark kept (twelve bytes a user, not the key).
class KeyMarks {
public:
    void add(const std::vector<KeyMark>& marks) { marks_.insert(marks_.end(), marks.begin(), marks.end()); }
    /// Each line whose key is also on an earlier line, with that first line, in line order
    /// (eight bytes a repeat); the marks are released.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> take_repeats();
    /// Releases the marks unread.
    void drop() { std::vector<KeyMark>().swap(marks_); }

private:
    std::vector<KeyMark> marks_;
};

}  // namespace vok::cmdmint
