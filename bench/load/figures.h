#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

// Nearest-rank percentile (p in 0..100) of a non-empty set of values.
inline double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size()) + 0.999999);
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

inline double median(const std::vector<double>& values) { return percentile(values, 50); }
