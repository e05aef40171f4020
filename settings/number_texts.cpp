#include "number_texts.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Receives the reader's events and notes each number's text under its place. The reader hands over the text
// of numbers with a fraction or an exponent and of integers too large for 64 bits; any other integer's decimal
// form is its text, since JSON allows no other way to write it.
class NumberTextCollector {
public:
    explicit NumberTextCollector(const std::function<bool(const std::string&)>& keepsMember)
        : keepsMember_(keepsMember) {}

    NumberTexts take() { return std::move(texts_); }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    // Only a text with a minus sign is read as a signed integer, so a signed 0 was written "-0".
    bool number_integer(Json::number_integer_t number) {
        return numberText(number == 0 ? "-0" : std::to_string(number));
    }
    bool number_unsigned(Json::number_unsigned_t number) { return numberText(std::to_string(number)); }
    bool number_float(Json::number_float_t, const std::string& text) { return numberText(text); }
    bool string(std::string&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }

    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& name) {
        levels_.back().step = name;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(true); }
    bool end_array() { return close(); }

    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        throw error;
    }

private:
    // One open object or array: the step from it to the value being read, a member name or an element index.
    struct Level {
        bool array;
        std::size_t elements = 0;
        std::string step;
    };

    bool value() {
        if (!levels_.empty() && levels_.back().array) levels_.back().step = std::to_string(levels_.back().elements++);
        return true;
    }

    bool open(bool array) {
        value();
        levels_.push_back(Level{.array = array, .elements = 0, .step = {}});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    bool numberText(std::string text) {
        value();
        if (levels_.empty() || levels_.front().array || !keepsMember_(levels_.front().step)) return true;
        Json::json_pointer place;
        for (const Level& level : levels_) place /= level.step;
        texts_[place] = std::move(text);
        return true;
    }

    const std::function<bool(const std::string&)>& keepsMember_;
    std::vector<Level> levels_;
    NumberTexts texts_;
};

}  // namespace

NumberTexts numberTextsOf(std::string_view text, const std::function<bool(const std::string&)>& keepsMember) {
    NumberTextCollector collector(keepsMember);
    Json::sax_parse(text, &collector);
    return collector.take();
}
