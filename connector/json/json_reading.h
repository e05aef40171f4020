#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string_view>

// Reading JSON text from outside the program, where one text must not cost more than it can
// be worth: a value nested without end overflows the stack when ordered_json copies it, and the
// member search of an ordered object grows with the square of its members.

struct JsonLimits {
    std::size_t maxDepth;    // arrays and objects nested inside each other, the outermost counting 1
    std::size_t maxMembers;  // members of one object; arrays may be of any length
    // Values in the whole text, arrays and objects among them.
    std::size_t maxValues = std::numeric_limits<std::size_t>::max();
};

// A text that goes beyond a limit; it is refused while it is read, before anything deeper or
// wider is built.
class JsonLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses like ordered_json::parse (member order kept, a repeated member in its first place with
// its last value) in one pass that stops at the first container or value beyond the limits, in
// time in proportion to the text's length whatever its shape, also with no member limit. A NUL
// byte is a character like any other, which no JSON text holds unescaped: a text with one is
// refused, whatever follows it.
nlohmann::ordered_json parseWithinLimits(std::string_view text, const JsonLimits& limits);
