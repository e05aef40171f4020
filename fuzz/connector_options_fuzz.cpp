// The connector's options reader under arbitrary file text: checkOptionsText either refuses the
// text with an error or leaves the three options in the connector's ranges, printed as they are.
// Its limit refuses a text only for its depth: an object may have any number of members.

#include "common/utf8_text.h"
#include "fuzz_failure.h"
#include "json/json_reading.h"
#include "service/options.h"
#include "json/json_limits.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace {

struct Range {
    const char* name;
    int low;
    int high;
};

constexpr Range kRanges[] = {{"Sliding", -2, 5}, {"FrontPanel", 0, 1}, {"Brightness", 0, 15}};

// What the board link takes out of an option: true and false as 1 and 0, a number as an integer.
int wholeValue(const nlohmann::ordered_json& value) {
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<int>();
}

void checkOption(const nlohmann::ordered_json& options, const Range& range) {
    const auto found = options.find(range.name);
    if (found == options.end()) {
        propertyFailed(std::string("no ") + range.name + " after the check");
    }
    const auto& value = *found;
    if (!value.is_boolean() && !value.is_number()) {
        propertyFailed(std::string(range.name) + " is " + value.dump());
    }
    if (value.is_number_float() && std::trunc(value.get<double>()) != value.get<double>()) {
        propertyFailed(std::string(range.name) + " keeps a fraction: " + value.dump());
    }
    const int whole = wholeValue(value);
    if (whole < range.low || whole > range.high) {
        propertyFailed(std::string(range.name) + " outside its range: " + value.dump());
    }
}

// The deepest nesting of arrays and objects in the text, strings skipped; only a text that the
// parser takes as JSON up to the point of refusal comes here, so the count needs no more care.
std::size_t deepestNesting(const std::string& text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (!isValidUtf8(text)) {
        return 0;  // readOptionsFile hands such a file over as unreadable
    }
    CheckedOptions checked;
    try {
        checked = checkOptionsText(text);
    } catch (const OptionsError&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    } catch (const JsonLimitError& error) {
        if (deepestNesting(text) <= kMaxJsonDepth) {
            propertyFailed(std::string("refused by a limit, yet not too deep: ") + error.what());
        }
        return 0;
    }
    for (const auto& range : kRanges) {
        checkOption(checked.options, range);
    }
    const auto& o = checked.options;
    const std::string expectedLines[] = {
        "Sliding = " + std::to_string(wholeValue(o["Sliding"])),
        wholeValue(o["FrontPanel"]) == 0 ? "Front Panel = Disabled" : "Front Panel = Enabled",
        "LED Brightness = " + std::to_string(wholeValue(o["Brightness"])),
    };
    if (checked.lines.size() != 3) {
        propertyFailed("not three option lines");
    }
    for (std::size_t i = 0; i < 3; ++i) {
        // A whole number written with a fraction or exponent prints as the file wrote it.
        if (checked.lines[i] != expectedLines[i] && !o[kRanges[i].name].is_number_float()) {
            propertyFailed("line \"" + checked.lines[i] + "\", expected \"" + expectedLines[i] + "\"");
        }
    }
    return 0;
}
