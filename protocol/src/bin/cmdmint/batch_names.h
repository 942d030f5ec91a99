// The duplicate check of a list run: each name's mark kept (sixteen bytes a user, not the
// name), and at the end the lines whose name came before.
#pragma once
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

}  // namespace vok::cmdmint
