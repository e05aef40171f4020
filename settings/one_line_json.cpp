#include "one_line_json.h"

#include <charconv>
#include <iterator>
#include <optional>
#include <string_view>

#include "nesting_limit.h"

namespace {

using Json = nlohmann::ordered_json;
using TextPlace = std::optional<NumberTexts::Place>;

// Writes one value; `place` is where it stands among the number texts (none where no text stands below it), one
// step taken per level instead of a path copied per level.
class OneLineWriter {
public:
    explicit OneLineWriter(const NumberTexts& numberTexts) : numberTexts_(numberTexts) {}

    std::string text(const Json& value) {
        append(value, NumberTexts::kWhole, 0);
        return std::move(out_);
    }

private:
    // `depth`: the containers around the value.
    void append(const Json& value, TextPlace place, std::size_t depth) {
        if (value.is_object()) {
            appendObject(value, place, depth + 1);
        } else if (value.is_array()) {
            appendArray(value, place, depth + 1);
        } else if (value.is_number()) {
            appendNumber(value, place);
        } else {
            appendScalar(value);
        }
    }

    void appendObject(const Json& object, TextPlace place, std::size_t depth) {
        if (depth > kMaxNestingDepth) throw NestingTooDeep();
        out_ += '{';
        bool first = true;
        for (const auto& [name, member] : object.items()) {
            if (!first) out_ += ", ";
            first = false;
            appendScalar(Json(name));
            out_ += ": ";
            append(member, step(place, name), depth);
        }
        out_ += '}';
    }

    void appendArray(const Json& array, TextPlace place, std::size_t depth) {
        if (depth > kMaxNestingDepth) throw NestingTooDeep();
        out_ += '[';
        char digits[24];
        for (std::size_t index = 0; index < array.size(); ++index) {
            if (index > 0) out_ += ", ";
            const auto written = std::to_chars(std::begin(digits), std::end(digits), index);
            append(array[index], step(place, std::string_view(digits, written.ptr)), depth);
        }
        out_ += ']';
    }

    void appendNumber(const Json& number, TextPlace place) {
        const std::string* const kept = place ? numberTexts_.text(*place) : nullptr;
        if (kept != nullptr) {
            out_ += *kept;
        } else {
            appendScalar(number);
        }
    }

    TextPlace step(TextPlace place, std::string_view to) const {
        return place ? numberTexts_.find(*place, to) : std::nullopt;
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
