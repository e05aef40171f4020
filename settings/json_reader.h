#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "number_texts.h"

// A JSON text as read: the value, members in text order (a repeated member in its first place with its last
// value), and the texts of the numbers that must be written as they stood.
struct ReadJson {
    nlohmann::ordered_json value;
    NumberTexts numberTexts;
};

// Reads the text in one pass, in time and memory in proportion to its length whatever its shape (a wide object
// costs no search through its members per member). Numbers keep their texts only inside a top-level member that
// `keepsTextsOf` accepts. Throws the JSON library's error for text that is not JSON, and NestingTooDeep for text
// nested deeper than kMaxNestingDepth, before anything deeper is built.
ReadJson readJson(std::string_view text, const std::function<bool(const std::string&)>& keepsTextsOf);
