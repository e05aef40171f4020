#include "one_line_json.h"

namespace {

using Json = nlohmann::ordered_json;

// Writes one value; `place` is where it stands in the whole value, for looking up a number's text.
class OneLineWriter {
public:
    explicit OneLineWriter(const NumberTexts& numberTexts) : numberTexts_(numberTexts) {}

    std::string text(const Json& value) {
        append(value, Json::json_pointer());
        return std::move(out_);
    }

private:
    void append(const Json& value, const Json::json_pointer& place) {
        if (value.is_object()) {
            appendObject(value, place);
        } else if (value.is_array()) {
            appendArray(value, place);
        } else if (value.is_number()) {
            appendNumber(value, place);
        } else {
            appendScalar(value);
        }
    }

    void appendObject(const Json& object, const Json::json_pointer& place) {
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : object.items()) {
            if (!first) out_ += ", ";
            first = false;
            appendScalar(Json(name));
            out_ += ": ";
            append(member, place / name);
        }
        out_ += '}';
    }

    void appendArray(const Json& array, const Json::json_pointer& place) {
        out_ += '[';
        for (std::size_t index = 0; index < array.size(); ++index) {
            if (index > 0) out_ += ", ";
            append(array[index], place / index);
        }
        out_ += ']';
    }

    void appendNumber(const Json& number, const Json::json_pointer& place) {
        const auto kept = numberTexts_.find(place);
        if (kept != numberTexts_.end()) {
            out_ += kept->second;
        } else {
            appendScalar(number);
        }
    }

    // Scalars are written by the library with ASCII escapes; only the separators differ from its compact form.
    void appendScalar(const Json& value) { out_ += value.dump(-1, ' ', true, Json::error_handler_t::replace); }

    const NumberTexts& numberTexts_;
    std::string out_;
};

}  // namespace

std::string oneLineJson(const nlohmann::ordered_json& value) { return oneLineJson(value, NumberTexts()); }

std::string oneLineJson(const nlohmann::ordered_json& value, const NumberTexts& numberTexts) {
    return OneLineWriter(numberTexts).text(value);
}
