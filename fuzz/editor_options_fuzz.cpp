// The editor's options reader and writer under arbitrary file text: read the file, show the
// values, let the user pick from the lists (from the first input byte), save. The saved file must
// be read by the connector as the values the window showed. The connector's code cannot be linked
// beside the editor's (both define say and isValidUtf8), so its reading rules are restated below:
// the file parses as a JSON object without a byte-order mark, and a member is kept when it is a
// number, true or false, whole and inside the connector's range.

#include "editor_options.h"
#include "fuzz_failure.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// A folder in memory: saving renames and syncs a file for every input.
const std::filesystem::path& optionsFile() {
    static const std::filesystem::path file = [] {
        std::string pattern = "/dev/shm/qc-fuzz-editor-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        return std::filesystem::path(pattern) / kOptionsFileName;
    }();
    return file;
}

void writeText(const std::filesystem::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string readText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The connector's value of one option in the saved file, by its reading rules.
int connectorValue(const nlohmann::ordered_json& options, const char* name, int low, int high, int fallback) {
    const auto found = options.find(name);
    if (found == options.end()) {
        return fallback;
    }
    const auto& value = *found;
    double number = 0;
    if (value.is_boolean()) {
        number = value.get<bool>() ? 1 : 0;
    } else if (value.is_number()) {
        number = value.get<double>();
    } else {
        return fallback;
    }
    if (number < low || number > high || std::trunc(number) != number) {
        return fallback;
    }
    return static_cast<int>(number);
}

std::optional<std::int64_t> decimal(const std::string& text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// The user's picks from the window's lists: Sliding 1-5, Front Panel, Brightness 1-7; 0 keeps
// what the window showed first.
ShownValues picked(ShownValues shown, std::uint8_t picks) {
    if (const int sliding = picks % 6; sliding != 0) {
        shown.sliding = std::to_string(sliding);
    }
    if (const int panel = (picks / 6) % 3; panel != 0) {
        shown.panel = panel == 1 ? "Enabled" : "Disabled";
    }
    if (const int bright = (picks / 18) % 8; bright != 0) {
        shown.bright = std::to_string(bright);
    }
    return shown;
}

void checkReadBack(const std::string& saved, const ShownValues& shown) {
    if (saved.starts_with("\xEF\xBB\xBF")) {
        propertyFailed("saved file starts with a byte-order mark");
    }
    nlohmann::ordered_json options;
    try {
        options = nlohmann::ordered_json::parse(saved);
    } catch (const nlohmann::json::exception& error) {
        propertyFailed(std::string("saved file is no JSON text: ") + error.what() + ": " + saved);
    }
    if (!options.is_object()) {
        propertyFailed("saved file is no JSON object: " + saved);
    }
    if (const auto sliding = decimal(shown.sliding)) {
        if (connectorValue(options, "Sliding", -2, 5, 3) != *sliding) {
            propertyFailed("window showed Sliding " + shown.sliding + ", the connector reads " + saved);
        }
    }
    if (connectorValue(options, "FrontPanel", 0, 1, 1) != (shown.panel == "Enabled" ? 1 : 0)) {
        propertyFailed("window showed Front Panel " + shown.panel + ", the connector reads " + saved);
    }
    if (const auto bright = decimal(shown.bright)) {
        if (connectorValue(options, "Brightness", 0, 15, 3) != *bright) {
            propertyFailed("window showed Brightness " + shown.bright + ", the connector reads " + saved);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    const std::filesystem::path& file = optionsFile();
    writeText(file, std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const LineSink quiet = [](std::string_view) {};
    Options options;
    try {
        options = optionsRead(quiet, file);
    } catch (const InvalidOptionsText&) {
        return 0;
    } catch (const nlohmann::json::exception&) {
        return 0;
    }
    const ShownValues shown = picked(initialShownValues(options), data[0]);
    optionsSave(options, shown, quiet, file);
    checkReadBack(readText(file), shown);
    return 0;
}
