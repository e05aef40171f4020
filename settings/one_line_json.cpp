#include "one_line_json.h"

namespace {

void append(std::string& out, const nlohmann::ordered_json& value);

// Scalars are written by the library with ASCII escapes; only the separators differ from its compact form.
void appendScalar(std::string& out, const nlohmann::ordered_json& value) {
    out += value.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void appendObject(std::string& out, const nlohmann::ordered_json& object) {
    out += '{';
    bool first = true;
    for (const auto& [name, member] : object.items()) {
        if (!first) out += ", ";
        first = false;
        appendScalar(out, nlohmann::ordered_json(name));
        out += ": ";
        append(out, member);
    }
    out += '}';
}

void appendArray(std::string& out, const nlohmann::ordered_json& array) {
    out += '[';
    bool first = true;
    for (const auto& element : array) {
        if (!first) out += ", ";
        first = false;
        append(out, element);
    }
    out += ']';
}

void append(std::string& out, const nlohmann::ordered_json& value) {
    if (value.is_object()) {
        appendObject(out, value);
    } else if (value.is_array()) {
        appendArray(out, value);
    } else {
        appendScalar(out, value);
    }
}

}  // namespace

std::string oneLineJson(const nlohmann::ordered_json& value) {
    std::string out;
    append(out, value);
    return out;
}
