#include "board/board_handler.h"

#include <cstdio>

int HexValue(char C) {
    int code = static_cast<unsigned char>(C);
    if (code >= 'a' && code <= 'z') {
        code -= 'a' - 'A';
    }
    if (code <= '9') {
        // No lower bound: a check digit below "0" must give a negative value so its frame fails.
        return code - '0';
    }
    if (code >= 'A' && code <= 'F') {
        return code - 'A' + 10;
    }
    return 0;
}

std::int64_t HexStr(std::string_view S) {
    // Unsigned arithmetic: a long text wraps instead of overflowing.
    std::uint64_t value = 0;
    for (const char c : S) {
        value = value * 16 + static_cast<std::uint64_t>(static_cast<std::int64_t>(HexValue(c)));
    }
    return static_cast<std::int64_t>(value);
}

std::string HexByte(std::int64_t C) {
    if (C >= 0 && C <= 15) {
        return std::string("0") + "0123456789ABCDEF"[C];
    }
    // The first two characters after the "0X" of the value's hex form: a value above 255 gives
    // its leading two digits, a negative one "X" and its first digit.
    const std::uint64_t magnitude = C < 0 ? 0 - static_cast<std::uint64_t>(C) : static_cast<std::uint64_t>(C);
    char digits[24];
    std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(magnitude));
    if (C < 0) {
        return std::string("X") + digits[0];
    }
    return std::string{digits[0], digits[1]};
}
