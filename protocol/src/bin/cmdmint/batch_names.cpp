#include "bin/cmdmint/batch_names.h"

#include <algorithm>
#include <string>

namespace vok::cmdmint {

std::vector<LineError> NameMarks::take_doubles() {
    std::sort(marks_.begin(), marks_.end());
    std::vector<LineError> doubles;
    for (std::size_t i = 1; i < marks_.size(); ++i) {
        const std::size_t first = i - 1;
        while (i < marks_.size() && marks_[i].high == marks_[first].high && marks_[i].low == marks_[first].low) {
            doubles.push_back({marks_[i].line, "the name is also on line " + std::to_string(marks_[first].line)});
            ++i;
        }
    }
    std::vector<NameMark>().swap(marks_);
    std::sort(doubles.begin(), doubles.end(), [](const LineError& a, const LineError& b) { return a.line < b.line; });
    return doubles;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> KeyMarks::take_repeats() {
    std::sort(marks_.begin(), marks_.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> repeats;
    for (std::size_t i = 1; i < marks_.size(); ++i) {
        const std::size_t first = i - 1;
        while (i < marks_.size() && marks_[i].hash == marks_[first].hash) {
            repeats.emplace_back(marks_[i].line, marks_[first].line);
            ++i;
        }
    }
    drop();
    std::sort(repeats.begin(), repeats.end());
    return repeats;
}

}  // namespace vok::cmdmint
