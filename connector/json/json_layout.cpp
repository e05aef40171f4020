/*
 * Produces two JSON layouts. dumpIndent4 leaves the whole job to nlohmann's indented writer.
 * dumpOneLine walks objects and arrays itself and adds its own separators, but hands each scalar
 * and member name to the compact writer, so its escaping matches.
 */
#include "json/json_layout.h"

namespace {

using nlohmann::ordered_json;

std::string scalarText(const ordered_json& value) {
    // nlohmann's own writer already escapes like the indented layout; reuse it for scalars.
    return value.dump(-1, ' ', true, ordered_json::error_handler_t::replace);
}

void writeOneLine(const ordered_json& value, std::string& out) {
    if (value.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [name, member] : value.items()) {
            if (!first) {
                out += ", ";
            }
            first = false;
            // Wrapping the name as a JSON string makes it come back quoted and escaped.
            out += scalarText(ordered_json(name));
            out += ": ";
            writeOneLine(member, out);
        }
        out += '}';
    } else if (value.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) {
                out += ", ";
            }
            first = false;
            writeOneLine(element, out);
        }
        out += ']';
    } else {
        out += scalarText(value);
    }
}

}  // namespace

std::string dumpIndent4(const ordered_json& value) {
    // ensure_ascii is on, and invalid UTF-8 becomes a replacement character instead of throwing.
    return value.dump(4, ' ', true, ordered_json::error_handler_t::replace);
}

std::string dumpOneLine(const ordered_json& value) {
    std::string out;
    writeOneLine(value, out);
    return out;
}
