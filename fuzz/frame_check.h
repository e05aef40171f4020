#pragma once

#include <cstdint>
#include <span>
#include <string>

// What is wrong with the bytes the board link wrote, read as a run of command frames: every byte
// with odd parity in bit 7; each frame a command letter, the data characters of that command and
// two upper-case hex check digits equal to the XOR of the letter and the data. Empty when all is
// well.
std::string commandFrameFault(std::span<const std::uint8_t> written);
