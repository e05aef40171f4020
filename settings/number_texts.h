#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text of numbers as they stood in a JSON text, by their place in the parsed value. Written from the parsed
// value, an integer beyond 64 bits (held as a double), "1.50", "1E5" or "-0" would come out in another form.
// The places form a tree that follows the value's members and elements, so that each step of the text is held
// once, however deep the number stands.
class NumberTexts {
public:
    // One place in the value; kWhole is the whole value.
    using Place = std::size_t;
    static constexpr Place kWhole = 0;

    NumberTexts() : places_(1) {}

    // The place one step below: a member name, or an element index in decimal. placeAt makes it when missing.
    std::optional<Place> find(Place above, std::string_view step) const;
    Place placeAt(Place above, const std::string& step);
    // Drops the place one step below with every text under it.
    void forget(Place above, std::string_view step);

    void setText(Place place, std::string text);
    // Nothing when no text stands at the place.
    const std::string* text(Place place) const;

private:
    struct Entry {
        std::optional<std::string> text;
        std::map<std::string, Place, std::less<>> below;
    };
    std::vector<Entry> places_;
};

// The text of every number of a valid JSON text whose top-level member the predicate accepts (numbers outside a
// top-level object are never kept), where the parsed value would write it otherwise: integers within 64 bits are
// written as they must stand, so only "-0" of them is kept. Where a repeated member name replaces an earlier value,
// the texts of the last value stand at its places, as in the parsed value. Throws the reader's error for text that
// is not JSON, and NestingTooDeep for text nested deeper than kMaxNestingDepth.
NumberTexts numberTextsOf(std::string_view text, const std::function<bool(const std::string&)>& keepsMember);
