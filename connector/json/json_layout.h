#pragma once

#include <nlohmann/json.hpp>

#include <string>

// The two JSON text layouts of the system's messages and files.

// Members and elements on lines of their own, indented by four spaces per level; characters
// outside ASCII as \u escapes; no final newline.
std::string dumpIndent4(const nlohmann::ordered_json& value);

// One line with ", " between items and ": " between a name and its value; escaped as above.
std::string dumpOneLine(const nlohmann::ordered_json& value);
