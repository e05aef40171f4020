#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "number_texts.h"

// JSON on one line with ", " between items and ": " between a name and its value; only ASCII characters
// (others as \u escapes), no final newline. Throws NestingTooDeep for a value nested deeper than kMaxNestingDepth.
std::string oneLineJson(const nlohmann::ordered_json& value);

// The same, with each number that stands for a kept text written as that text.
std::string oneLineJson(const nlohmann::ordered_json& value, const NumberTexts& numberTexts);
