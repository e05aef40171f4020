#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string_view>

// Reading JSON text from outside the program, where one text must not cost more than it can
// be worth: a value nested without end overflows the stack when ordered_json copies it, and the
// member search of an ordered object grows with the square of its members.

struct JsonLimits {
    std::size_t maxDepth;    // arrays and objects nested inside each other, the outermost counting 1
    std::size_t maxMembers;  // members of one object; arrays may be of any length
};

// A text that goes beyond a limit; it is refused while it is read, before anything deeper or
// wider is built.
class JsonLimitError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses like ordered_json::parse (member order kept, a repeated member in its first place with
// its last value) in one pass that stops at the first container beyond the limits, in time in
// proportion to the text's length whatever its shape, also with no member limit.
nlohmann::ordered_json parseWithinLimits(std::string_view text, const JsonLimits& limits);
