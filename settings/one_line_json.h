#pragma once

#include <string>

#include <nlohmann/json.hpp>

// JSON on one line with ", " between items and ": " between a name and its value; only ASCII characters
// (others as \u escapes), no final newline.
std::string oneLineJson(const nlohmann::ordered_json& value);
