#pragma once

#include <chrono>

// A steady clock that stands still until the fuzz target moves it, so timers of the code under
// test expire without real waiting. Linked in with --wrap of std::chrono::steady_clock::now:
// every call from this program's own objects reads it; the C++ runtime and libFuzzer keep theirs.
namespace virtual_clock {

void advance(std::chrono::nanoseconds step);

}  // namespace virtual_clock
