#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// The text of numbers as they stood in a JSON text, where the parsed value would write them otherwise: an integer
// beyond 64 bits (held as a double), "1.50", "1E5" or "-0". Such a number is held in the value as a NaN whose
// payload is the index of its text. No JSON text gives a NaN, so nothing else looks like one; the value stays the
// size of any number, and the text goes wherever the value goes, also where a repeated member replaces an earlier
// value. The texts themselves stand end to end in one string.
class NumberTexts {
public:
    // The value that stands for the number written `text`.
    nlohmann::ordered_json keep(std::string_view text);

    // The text that `value` stands for; nothing for any other value.
    std::optional<std::string_view> text(const nlohmann::ordered_json& value) const;

private:
    std::string texts_;
    std::vector<std::size_t> ends_;  // where each text ends in texts_
};
