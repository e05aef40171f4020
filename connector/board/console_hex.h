#pragma once

#include <cstdint>
#include <string>

// A value as the console's hex lines write it: lower-case digits after "0x", with a minus sign
// ahead for a negative value ("-0x10", not the two's complement "0xfffffff0").
std::string consoleHex(std::int64_t value);
