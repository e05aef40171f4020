#include "number_texts.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "nesting_limit.h"

std::optional<NumberTexts::Place> NumberTexts::find(Place above, std::string_view step) const {
    const auto& below = places_[above].below;
    const auto found = below.find(step);
    if (found == below.end()) return std::nullopt;
    return found->second;
}

NumberTexts::Place NumberTexts::placeAt(Place above, const std::string& step) {
    if (const auto found = find(above, step)) return *found;
    const Place made = places_.size();
    places_.emplace_back();
    places_[above].below.emplace(step, made);
    return made;
}

void NumberTexts::forget(Place above, std::string_view step) {
    auto& below = places_[above].below;
    const auto found = below.find(step);
    // The entries under it stay in the list unused: each stood for a part of the text, so the list still grows
    // no faster than the text.
    if (found != below.end()) below.erase(found);
}

void NumberTexts::setText(Place place, std::string text) { places_[place].text = std::move(text); }

const std::string* NumberTexts::text(Place place) const {
    const auto& text = places_[place].text;
    return text ? &*text : nullptr;
}

namespace {

using Json = nlohmann::ordered_json;

// Receives the reader's events and notes each number's text under its place. The path from the top to the value
// being read is one list of levels, pushed and popped as the reader goes in and out. The reader hands over the
// text of numbers with a fraction or an exponent and of integers too large for 64 bits; any other integer's decimal
// form is its text, since JSON allows no other way to write it.
class NumberTextCollector {
public:
    explicit NumberTextCollector(const std::function<bool(const std::string&)>& keepsMember)
        : keepsMember_(keepsMember) {}

    NumberTexts take() { return std::move(texts_); }

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    // Only a text with a minus sign is read as a signed integer, so a signed 0 was written "-0".
    bool number_integer(Json::number_integer_t number) { return number == 0 ? numberText("-0") : value(); }
    bool number_unsigned(Json::number_unsigned_t) { return value(); }
    bool number_float(Json::number_float_t, const std::string& text) { return numberText(text); }
    bool string(std::string&) { return value(); }
    bool binary(Json::binary_t&) { return value(); }

    bool start_object(std::size_t) { return open(false); }
    bool key(std::string& name) {
        Level& level = levels_.back();
        level.step = name;
        // A repeated name: its last value replaces the first one, texts and all.
        if (level.place) texts_.forget(*level.place, name);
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
    // One open object or array: the step from it to the value being read, a member name or an element index, and
    // its own place among the texts (none outside the kept members).
    struct Level {
        bool array;
        std::size_t elements = 0;
        std::string step;
        std::optional<NumberTexts::Place> place;
    };

    bool value() {
        if (!levels_.empty() && levels_.back().array) levels_.back().step = std::to_string(levels_.back().elements++);
        return true;
    }

    // The place of the value being read; none where no text is kept.
    std::optional<NumberTexts::Place> valuePlace() {
        if (levels_.empty()) return std::nullopt;
        const Level& parent = levels_.back();
        if (!parent.place || (levels_.size() == 1 && !keepsMember_(parent.step))) return std::nullopt;
        return texts_.placeAt(*parent.place, parent.step);
    }

    bool open(bool array) {
        if (levels_.size() == kMaxNestingDepth) throw NestingTooDeep();
        value();
        // Only a top-level object has kept members.
        const auto place = levels_.empty() ? (array ? std::nullopt : std::optional(NumberTexts::kWhole)) : valuePlace();
        levels_.push_back(Level{.array = array, .elements = 0, .step = {}, .place = place});
        return true;
    }

    bool close() {
        levels_.pop_back();
        return true;
    }

    bool numberText(std::string text) {
        value();
        if (const auto place = valuePlace()) texts_.setText(*place, std::move(text));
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
