#include "editor_options.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <utility>

#include "json_reader.h"
#include "nesting_limit.h"
#include "number_texts.h"
#include "one_line_json.h"
#include "options_file.h"
#include "utf8_text.h"

namespace {

using Json = nlohmann::ordered_json;

struct MemberRange {
    const char* name;
    double low;
    double high;
    int fallback;
};

constexpr MemberRange kSliding{"Sliding", 1, 5, 3};
constexpr MemberRange kBrightness{"Brightness", 1, 7, 3};
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Text of the file when it can be read and decoded; the file's text is UTF-8, the system's text encoding here.
std::optional<std::string> readOptionsText(const std::filesystem::path& file) {
    auto text = readWholeFile(file);
    if (text && !isValidUtf8(*text)) text.reset();
    return text;
}

// The members that the editor checks or sets; all others are written back as they were read.
bool isOwnedMember(const std::string& name) {
    return name == kSliding.name || name == "FrontPanel" || name == kBrightness.name;
}

// The value as a number that can be compared with a bound; true and false count as 1 and 0.
std::optional<double> orderedNumber(const Json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

// A missing member is added at the end; a value that is no number or out of range is replaced in its place.
void checkMember(Json& options, const MemberRange& range) {
    const auto found = options.find(range.name);
    if (found != options.end()) {
        const auto number = orderedNumber(*found);
        if (number && *number >= range.low && *number <= range.high) return;
    }
    options[range.name] = range.fallback;
}

std::string shownText(const Json& options, const char* name, std::string_view fallback) {
    const auto found = options.find(name);
    if (found == options.end()) return std::string(fallback);
    return oneLineJson(*found);
}

bool isNumberZero(const Json& value) {
    if (value.is_boolean()) return !value.get<bool>();
    return value.is_number() && value.get<double>() == 0.0;
}

std::int64_t decimalInteger(const std::string& text) {
    std::int64_t value = 0;
    const char* const end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end) throw std::invalid_argument("not a decimal integer: " + text);
    return value;
}

template <typename Step>
void guardedStep(const LineSink& say, std::string_view failureLine, Step step) {
    try {
        step();
    } catch (...) {
        say(failureLine);
    }
}

}  // namespace

Options parseOptionsText(std::string_view text) {
    // The JSON library would skip a byte-order mark silently; the file format has none.
    if (text.starts_with(kByteOrderMark)) throw InvalidOptionsText("the options text starts with a byte-order mark");
    // The JSON library's reader takes a NUL for the end of the text, and would accept anything after it. JSON has
    // no place for a NUL outside a string, nor inside one unescaped.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        throw InvalidOptionsText("the options text holds a NUL character at byte " + std::to_string(nul));
    }
    ReadJson read;
    try {
        read = readJson(text, [](const std::string& name) { return !isOwnedMember(name); });
    } catch (const NestingTooDeep& error) {
        throw InvalidOptionsText(error.what());
    }
    if (!read.value.is_object()) throw InvalidOptionsText("the options text is not a JSON object");
    return Options{.members = std::move(read.value), .numberTexts = std::move(read.numberTexts)};
}

Options optionsRead(const LineSink& say, const std::filesystem::path& file) {
    auto text = readOptionsText(file);
    if (!text) {
        say("Problem reading options");
        text = std::string(kDefaultOptionsText);
    }
    Options options = parseOptionsText(*text);
    checkMember(options.members, kSliding);
    say("Sliding = " + oneLineJson(options.members[kSliding.name]));
    checkMember(options.members, kBrightness);
    say("Brightness = " + oneLineJson(options.members[kBrightness.name]));
    return options;
}

ShownValues initialShownValues(const Options& options) {
    const Json& members = options.members;
    const auto panel = members.find("FrontPanel");
    const bool disabled = panel != members.end() && isNumberZero(*panel);
    return ShownValues{
        .sliding = shownText(members, kSliding.name, "3"),
        .panel = disabled ? "Disabled" : "Enabled",
        .bright = shownText(members, kBrightness.name, "3"),
    };
}

void optionsSave(Options& options, const ShownValues& shown, const LineSink& say, const std::filesystem::path& file) {
    guardedStep(say, "Problem setting sliding", [&] {
        const auto sliding = decimalInteger(shown.sliding);
        options.members[kSliding.name] = sliding;
    });
    guardedStep(say, "Problem setting panel state",
                [&] { options.members["FrontPanel"] = shown.panel == "Enabled" ? 1 : 0; });
    guardedStep(say, "Problem setting brightness", [&] {
        const auto bright = decimalInteger(shown.bright);
        options.members[kBrightness.name] = bright;
    });
    guardedStep(say, "Problem saving options",
                [&] { replaceFileText(file, oneLineJson(options.members, options.numberTexts)); });
}
