// Figures the benches report over their rounds.
#pragma once
#include <algorithm>
#include <vector>

namespace vok::bench {

/// The middle value of `v` (the mean of the middle two for an even count); `v` must not be empty.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace vok::bench
