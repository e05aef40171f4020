#pragma once

#include <cstddef>

// What one JSON text may cost, the client's messages and the options file alike: no request or
// options file comes near these; a text beyond them is refused while it is parsed
// (parseWithinLimits).
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonMembers = 64;  // per object; arrays are not limited
