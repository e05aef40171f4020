#include "json/json_reading.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

using nlohmann::ordered_json;

namespace {

// Builds the value from the parser's events, checking the limits as each container or member
// starts. Every event costs a bounded amount: nlohmann's callback parser scans the whole parent
// container after each object, and ordered_json finds a member by walking the object's members,
// either of which makes a long array of objects or a wide object cost the square of its length.
class LimitedBuilder {
public:
    explicit LimitedBuilder(const JsonLimits& limits) : limits_(limits) {}

    ordered_json take() { return std::move(root_); }

    bool null() { return place(nullptr); }
    bool boolean(bool value) { return place(value); }
    bool number_integer(ordered_json::number_integer_t value) { return place(value); }
    bool number_unsigned(ordered_json::number_unsigned_t value) { return place(value); }
    bool number_float(ordered_json::number_float_t value, const std::string&) { return place(value); }
    bool string(std::string& value) { return place(std::move(value)); }
    bool binary(ordered_json::binary_t& value) { return place(std::move(value)); }

    bool start_object(std::size_t) { return open(ordered_json::object()); }
    bool start_array(std::size_t) { return open(ordered_json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        Open& object = open_.back();
        if (++object.members > limits_.maxMembers) {
            throw JsonLimitError("JSON object with more than " + std::to_string(limits_.maxMembers) + " members");
        }
        slot_ = &memberSlot(object, name);
        return true;
    }

    // Throws what the parser found, as ordered_json::parse does.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
        if (error.id >= 400 && error.id < 500) {
            throw static_cast<const ordered_json::out_of_range&>(error);
        }
        throw static_cast<const ordered_json::parse_error&>(error);
    }

private:
    // An array or object being read, and for a wide object an index of its members by name.
    struct Open {
        ordered_json* value;
        std::size_t members = 0;
        std::optional<std::unordered_map<std::string, std::size_t>> index{};
    };
    // Up to this many members a repeated name is looked for by walking them.
    static constexpr std::size_t kIndexedFrom = 16;

    // The value of member `name`: its first place when the object already has it, else a new
    // last member.
    ordered_json& memberSlot(Open& object, const std::string& name) {
        // Its members as the vector they are kept in: ordered_map's own emplace and operator[]
        // would walk them again.
        ordered_json::object_t::Container& members = object.value->get_ref<ordered_json::object_t&>();
        if (!object.index && members.size() < kIndexedFrom) {
            for (auto& member : members) {
                if (member.first == name) {
                    return member.second;
                }
            }
        } else {
            if (!object.index) {
                object.index.emplace();
                for (std::size_t i = 0; i < members.size(); ++i) {
                    object.index->emplace(members[i].first, i);
                }
            }
            const auto [found, added] = object.index->try_emplace(name, members.size());
            if (!added) {
                return members[found->second].second;
            }
        }
        members.emplace_back(name, nullptr);
        return members.back().second;
    }

    // Where the next value goes: the whole text, the next element, or the member just named.
    ordered_json& nextSlot() {
        if (open_.empty()) {
            return root_;
        }
        ordered_json& container = *open_.back().value;
        if (container.is_array()) {
            ordered_json::array_t& elements = container.get_ref<ordered_json::array_t&>();
            elements.emplace_back();
            return elements.back();
        }
        return *slot_;
    }

    // Before the value is built: a refused text stops at its first value beyond the limit.
    void countValue() {
        if (++values_ > limits_.maxValues) {
            throw JsonLimitError("JSON text with more than " + std::to_string(limits_.maxValues) + " values");
        }
    }

    template <typename Value>
    bool place(Value&& value) {
        countValue();
        nextSlot() = ordered_json(std::forward<Value>(value));
        return true;
    }

    // A container starts inside the open ones; only the innermost grows, so the places of the
    // open ones stay where they are until it closes.
    bool open(ordered_json empty) {
        if (open_.size() >= limits_.maxDepth) {
            throw JsonLimitError("JSON text nested deeper than " + std::to_string(limits_.maxDepth) + " levels");
        }
        countValue();
        ordered_json& slot = nextSlot();
        slot = std::move(empty);
        open_.push_back(Open{&slot});
        return true;
    }

    bool close() {
        open_.pop_back();
        return true;
    }

    const JsonLimits& limits_;
    ordered_json root_;
    std::vector<Open> open_;
    ordered_json* slot_ = nullptr;
    std::size_t values_ = 0;
};

// nlohmann's lexer takes a NUL byte outside a text for the end of the input and would accept
// whatever follows it; inside a text it reports the NUL itself. The text is read up to the NUL
// first, so that a fault there, or the lexer's own word on the NUL, is the one reported.
[[noreturn]] void refuseNul(std::string_view text, std::size_t nul, const JsonLimits& limits) {
    try {
        LimitedBuilder builder(limits);
        ordered_json::sax_parse(text, &builder);
    } catch (const ordered_json::parse_error& error) {
        const bool endedAtTheNul = std::string_view(error.what()).find("unexpected end of input") != std::string_view::npos;
        if (error.byte <= nul || !endedAtTheNul) {
            throw;
        }
    }
    // Placed as the parser places its own faults: by line and column, the NUL the last read.
    const std::string_view before = text.substr(0, nul);
    const std::size_t lineStart = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    nlohmann::detail::position_t where;
    where.chars_read_total = nul + 1;
    where.chars_read_current_line = nul - lineStart + 1;
    where.lines_read = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    throw ordered_json::parse_error::create(
        101, where, "syntax error while parsing value - invalid literal; last read: '<U+0000>'", nullptr);
}

}  // namespace

nlohmann::ordered_json parseWithinLimits(std::string_view text, const JsonLimits& limits) {
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        refuseNul(text, nul, limits);
    }
    LimitedBuilder builder(limits);
    ordered_json::sax_parse(text, &builder);
    return builder.take();
}
