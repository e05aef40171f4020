#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The options file "Options.json" as the connector reads it: parsed with member order kept, then
// each of Sliding, FrontPanel and Brightness checked against the connector's range.

// Text that is no options file at all (a byte-order mark, a top-level value that is not an
// object). Parse errors of the JSON text itself arrive as nlohmann's own exceptions, a text
// nested too deep as JsonLimitError; an object may have any number of members.
class OptionsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Stands in for a file that cannot be opened, read or decoded.
inline constexpr std::string_view defaultOptionsText = R"({"Sliding":3,"FrontPanel":1,"Brightness":3})";

struct CheckedOptions {
    nlohmann::ordered_json options;
    std::vector<std::string> lines;  // the console lines, in the order they are printed
};

// The whole of optionsRead but the file and the console: `fileText` is the file's content, or
// nothing when it could not be read. Throws on text that is not an options object.
CheckedOptions checkOptionsText(const std::optional<std::string>& fileText);

// The content of the file at `path`, or nothing when it cannot be opened or read, is no regular
// file (a FIFO, a device, a folder) or its bytes are not valid UTF-8.
std::optional<std::string> readOptionsFile(const std::string& path);

// Reads "Options.json" from the working directory into the global `options` and prints the
// three option lines. Throws, before printing anything, when the text is not an options object.
void optionsRead();
