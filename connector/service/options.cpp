#include "service/options.h"

#include "board/connector_state.h"
#include "common/console.h"
#include "common/utf8_text.h"
#include "json/json_reading.h"
#include "json/json_limits.h"
#include "platform/regular_file_text.h"

#include <cmath>
#include <limits>

namespace {

struct OptionRange {
    const char* name;
    int low;
    int high;
    int fallback;
};

// The connector's ranges; the defaults are those of the default text.
constexpr OptionRange connectorRanges[] = {
    {"Sliding", -2, 5, 3},
    {"FrontPanel", 0, 1, 1},
    {"Brightness", 0, 15, 3},
};

// nlohmann reads no number out of true and false; the check counts them as 1 and 0.
double numberOf(const nlohmann::ordered_json& value) {
    return value.is_boolean() ? (value.get<bool>() ? 1 : 0) : value.get<double>();
}

// A value the range check lets through: a number (true and false count as 1 and 0) inside the
// range. A fraction inside the range is refused too, since a stored setting holds whole bytes.
bool acceptable(const nlohmann::ordered_json& value, const OptionRange& range) {
    if (!value.is_number() && !value.is_boolean()) {
        return false;
    }
    const double number = numberOf(value);
    if (value.is_number_unsigned()) {
        const auto whole = value.get<std::uint64_t>();
        return (range.low <= 0 || whole >= static_cast<std::uint64_t>(range.low)) &&
               whole <= static_cast<std::uint64_t>(range.high);
    }
    if (value.is_number_integer()) {
        const auto whole = value.get<std::int64_t>();
        return whole >= range.low && whole <= range.high;
    }
    return number >= range.low && number <= range.high && std::trunc(number) == number;
}

void checkMember(nlohmann::ordered_json& options, const OptionRange& range) {
    auto found = options.find(range.name);
    if (found == options.end()) {
        options[range.name] = range.fallback;  // appended after every member of the file
    } else if (!acceptable(*found, range)) {
        *found = range.fallback;
    }
}

// A value that passed the check, in decimal; true and false print as 1 and 0.
std::string decimal(const nlohmann::ordered_json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? "1" : "0";
    }
    return value.dump();
}

std::string frontPanelLine(const nlohmann::ordered_json& value) {
    const bool disabled = numberOf(value) == 0;
    return disabled ? "Front Panel = Disabled" : "Front Panel = Enabled";
}

nlohmann::ordered_json parseOptionsObject(std::string_view text) {
    // nlohmann would skip a byte-order mark on its own; in an options file it is an error.
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw OptionsError("Options.json: the text starts with a byte-order mark");
    }
    // The file is the user's own, not a client's message: only the depth is limited, since the
    // depth is what could overflow the stack. Any file the settings editor saves must start the
    // connector, and the editor keeps every member it finds.
    nlohmann::ordered_json parsed =
        parseWithinLimits(text, {kMaxJsonDepth, std::numeric_limits<std::size_t>::max()});
    if (!parsed.is_object()) {
        throw OptionsError("Options.json: the text is not a JSON object");
    }
    return parsed;
}

}  // namespace

std::optional<std::string> readOptionsFile(const std::string& path) {
    std::optional<std::string> text = readRegularFileText(path);
    if (text && !isValidUtf8(*text)) {
        return std::nullopt;
    }
    return text;
}

CheckedOptions checkOptionsText(const std::optional<std::string>& fileText) {
    CheckedOptions checked;
    checked.options = parseOptionsObject(fileText ? std::string_view(*fileText) : defaultOptionsText);
    for (const auto& range : connectorRanges) {
        checkMember(checked.options, range);
    }
    checked.lines.push_back("Sliding = " + decimal(checked.options["Sliding"]));
    checked.lines.push_back(frontPanelLine(checked.options["FrontPanel"]));
    checked.lines.push_back("LED Brightness = " + decimal(checked.options["Brightness"]));
    return checked;
}

void optionsRead() {
    CheckedOptions checked = checkOptionsText(readOptionsFile("Options.json"));
    options = std::move(checked.options);
    for (const auto& line : checked.lines) {
        say(line);
    }
}
