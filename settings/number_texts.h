#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The text of numbers as they stood in a JSON text, by their place in the parsed value. Written from the parsed
// value, an integer beyond 64 bits (held as a double), "1.50", "1E5" or "-0" would come out in another form.
using NumberTexts = std::map<nlohmann::ordered_json::json_pointer, std::string>;

// The text of every number of a valid JSON text whose top-level member the predicate accepts (numbers outside a
// top-level object are never kept). Where a repeated member name replaces an earlier value, the texts of the
// last value stand at its places, as in the parsed value; texts of replaced values may remain at places the
// parsed value no longer has. Throws the reader's error for text that is not JSON.
NumberTexts numberTextsOf(std::string_view text, const std::function<bool(const std::string&)>& keepsMember);
