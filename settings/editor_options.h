#pragma once

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "number_texts.h"

// The options as the editor holds them.
struct Options {
    // Members in file order, added members after all others.
    nlohmann::ordered_json members;
    // The text of every number in a member that the editor does not own, so that such a member is written back
    // exactly as it stood.
    NumberTexts numberTexts;
};

// Where the editor's console lines go (the console in the program, a list in tests).
using LineSink = std::function<void(std::string_view)>;

inline constexpr std::string_view kOptionsFileName = "Options.json";

// Stands in for the file's text when the file cannot be read.
inline constexpr std::string_view kDefaultOptionsText = R"({"Sliding":3,"FrontPanel":1,"Brightness":3})";

// Text that no options file can hold: not JSON, a byte-order mark, or a top-level value that is no object.
class InvalidOptionsText : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The texts the three combo boxes show.
struct ShownValues {
    std::string sliding;
    std::string panel;
    std::string bright;

    bool operator==(const ShownValues&) const = default;
};

// Parses an options text, keeping member order (a repeated member: first place, last value). Throws for text that
// is not JSON, including a NUL byte anywhere in it, numbers beyond the range of a double and escapes of lone
// surrogates, which the JSON reader refuses, and for text nested deeper than kMaxNestingDepth.
Options parseOptionsText(std::string_view text);

// Reads and checks the options file, printing "Problem reading options" when it cannot be read and then the
// "Sliding = " and "Brightness = " lines. Throws when the text is no valid options text.
Options optionsRead(const LineSink& say, const std::filesystem::path& file);

// What the window shows first; a value that cannot be shown gives its fall-back (3, "Enabled", 3).
ShownValues initialShownValues(const Options& options);

// Takes the shown texts into the options and writes the file; each of the four steps reports its own
// failure and lets the next one run.
void optionsSave(Options& options, const ShownValues& shown, const LineSink& say, const std::filesystem::path& file);
