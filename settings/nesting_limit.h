#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

// Arrays and objects nested inside each other, the outermost counting 1. No options file comes near it, and the
// connector refuses deeper text too. The JSON library copies a value once per level when an object grows, and the
// writer goes down one call per level: past some depth either runs out of stack, so deeper text is refused while
// reading, before any value is built.
inline constexpr std::size_t kMaxNestingDepth = 64;

class NestingTooDeep : public std::runtime_error {
public:
    NestingTooDeep()
        : std::runtime_error("the JSON text nests deeper than " + std::to_string(kMaxNestingDepth) + " levels") {}
};
