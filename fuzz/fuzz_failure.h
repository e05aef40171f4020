#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

// A property of the code under test does not hold: say which and stop, so libFuzzer keeps the input.
[[noreturn]] inline void propertyFailed(std::string_view what) {
    std::fprintf(stderr, "property failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}
