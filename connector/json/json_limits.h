#pragma once

#include <cstddef>

// What one JSON text may cost, the client's messages and the options file alike: no request or
// options file comes near these; a text beyond them is refused while it is parsed
// (parseWithinLimits).
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonMembers = 64;  // per object; arrays are not limited
// Values of any kind in one client message, containers included: the cost of reading a text grows
// with its values, and 1 MiB of the smallest ones costs many times what one long text of 1 MiB
// does. The largest request (81 corners) has about 400; a subscription naming one board's serial
// number as often as 1 MiB allows has about 48,000.
inline constexpr std::size_t kMaxJsonValues = 65536;
