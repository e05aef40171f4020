#include "board/console_hex.h"

#include <cstdio>

std::string consoleHex(std::int64_t value) {
    // The magnitude in unsigned arithmetic: negating the lowest value would overflow.
    const auto magnitude = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    char text[24];
    std::snprintf(text, sizeof text, "%s0x%llx", value < 0 ? "-" : "", static_cast<unsigned long long>(magnitude));
    return text;
}
