/*
 * Writes a JSON value on one line through a recursive walk that builds objects and arrays itself
 * and hands each scalar, member names included, to the library's dump. A number that stands for a
 * kept text is written as that text. Depth grows by one for each container entered and is checked
 * before the container's first byte, so a value nested too deep throws instead of recursing on.
 */
#include "one_line_json.h"

#include <utility>

#include "nesting_limit.h"

namespace {

using Json = nlohmann::ordered_json;

// Writes one value.
class OneLineWriter {
public:
    explicit OneLineWriter(const NumberTexts& numberTexts) : numberTexts_(numberTexts) {}

    std::string text(const Json& value) {
        append(value, 0);
        return std::move(out_);
    }

private:
    // `depth`: the containers around the value.
    void append(const Json& value, std::size_t depth) {
        if (value.is_object()) {
            // Depth counts containers from 1: a top-level object is 1 and an array inside it is 2,
            // so the 65th nested level exceeds kMaxNestingDepth of 64 and throws.
            appendObject(value, depth + 1);
        } else if (value.is_array()) {
            appendArray(value, depth + 1);
        } else if (value.is_number()) {
            appendNumber(value);
        } else {
            appendScalar(value);
        }
    }

    void appendObject(const Json& object, std::size_t depth) {
        if (depth > kMaxNestingDepth) throw NestingTooDeep();
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : object.items()) {
            if (!first) out_ += ", ";
            first = false;
            appendScalar(Json(name));
            out_ += ": ";
            append(member, depth);
        }
        out_ += '}';
    }

    void appendArray(const Json& array, std::size_t depth) {
        if (depth > kMaxNestingDepth) throw NestingTooDeep();
        out_ += '[';
        bool first = true;
        for (const Json& element : array) {
            if (!first) out_ += ", ";
            first = false;
            append(element, depth);
        }
        out_ += ']';
    }

    void appendNumber(const Json& number) {
        if (const auto kept = numberTexts_.text(number)) {
            out_ += *kept;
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
