#include "virtual_clock.h"

#include <cstdint>

namespace {

// Starts well away from zero, as a real steady clock does, so "now minus a duration" stays positive.
std::int64_t nowNanoseconds = std::chrono::nanoseconds(std::chrono::hours(24)).count();

}  // namespace

void virtual_clock::advance(std::chrono::nanoseconds step) { nowNanoseconds += step.count(); }

// The linker sends calls of std::chrono::_V2::steady_clock::now() here. Its time_point is one
// 64-bit count of nanoseconds, returned in a register like this integer.
extern "C" std::int64_t __wrap__ZNSt6chrono3_V212steady_clock3nowEv() { return nowNanoseconds; }
