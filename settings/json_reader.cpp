#include "json_reader.h"

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nesting_limit.h"

namespace {

using Json = nlohmann::ordered_json;

// The members of an object being read, in text order. The object the JSON library builds keeps its names const,
// so that growing it copies every member's value in full; these are moved, and copied once into place at the end.
using PendingMembers = std::vector<std::pair<std::string, Json>>;

// The members of one object by name, held as their places in the object, so that a name is not stored twice.
class MemberIndex {
public:
    explicit MemberIndex(const PendingMembers& members) : places_(0, Hash{&members}, Equal{&members}) {}

    // The place of the member called `name`, or nothing when there is none yet.
    std::optional<std::size_t> find(std::string_view name) const {
        const auto found = places_.find(name);
        if (found == places_.end()) return std::nullopt;
        return *found;
    }

    // The member just added at `place`.
    void add(std::size_t place) { places_.insert(place); }

private:
    // A place stands for the name of the member there.
    struct Hash {
        using is_transparent = void;
        const PendingMembers* members;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>()(name); }
        std::size_t operator()(std::size_t place) const { return (*this)(std::string_view((*members)[place].first)); }
    };
    struct Equal {
        using is_transparent = void;
        const PendingMembers* members;
        std::string_view name(std::string_view text) const { return text; }
        std::string_view name(std::size_t place) const { return (*members)[place].first; }
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const {
            return name(a) == name(b);
        }
    };
    std::unordered_set<std::size_t, Hash, Equal> places_;
};

// Whether the JSON library writes the number as `text`, through the conversion its writer uses for a finite double;
// a whole value written out in full would cost an allocation per number.
bool isWrittenAs(double number, std::string_view text) {
    std::array<char, 64> digits{};
    const char* const end = nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number);
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())) == text;
}

// An array or object being read, and where it goes when it is complete. It stays where it was made, since its
// index refers to its members.
struct Open {
    explicit Open(Json* slot, bool isArray) : slot(slot), isArray(isArray) {}
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;

    Json* slot;
    bool isArray;
    PendingMembers members{};
    MemberIndex index{members};
};

// Builds the value from the reader's events. Each event costs a bounded amount: the object the JSON library
// builds on its own finds a member by walking all of its members.
class Builder {
public:
    explicit Builder(const std::function<bool(const std::string&)>& keepsTextsOf) : keepsTextsOf_(keepsTextsOf) {}

    ReadJson take() { return ReadJson{.value = std::move(root_), .numberTexts = std::move(texts_)}; }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    // Only a text with a minus sign is read as a signed integer, so a signed 0 was written "-0".
    bool number_integer(Json::number_integer_t value) {
        return place(value == 0 && keepingTexts() ? texts_.keep("-0") : Json(value));
    }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string& text) {
        if (keepingTexts() && !isWrittenAs(value, text)) return place(texts_.keep(text));
        return place(Json(value));
    }
    bool string(std::string& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json(std::move(value))); }

    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& name) {
        Open& object = open_.back();
        if (open_.size() == 1) keeping_ = keepsTextsOf_(name);
        if (const auto found = object.index.find(name)) {
            slot_ = &object.members[*found].second;
        } else {
            object.members.emplace_back(std::move(name), nullptr);
            object.index.add(object.members.size() - 1);
            slot_ = &object.members.back().second;
        }
        return true;
    }

    template <typename Error>
    bool parse_error(std::size_t, const std::string&, const Error& error) {
        throw error;
    }

private:
    // Numbers keep a text only inside the members of a top-level object.
    bool keepingTexts() const { return keeping_ && !open_.front().isArray; }

    // Where the next value goes: the whole text, the next element, or the member just named. Only the innermost
    // open container grows, so the places of the outer ones stay where they are until it is complete.
    Json& nextSlot() {
        if (open_.empty()) return root_;
        Open& container = open_.back();
        if (!container.isArray) return *slot_;
        auto& elements = container.slot->get_ref<Json::array_t&>();
        elements.emplace_back();
        return elements.back();
    }

    bool place(Json value) {
        nextSlot() = std::move(value);
        return true;
    }

    bool open(bool isArray) {
        if (open_.size() == kMaxNestingDepth) throw NestingTooDeep();
        Json& slot = nextSlot();
        if (isArray) slot = Json::array();
        open_.emplace_back(&slot, isArray);
        return true;
    }

    bool close() {
        Open& done = open_.back();
        if (!done.isArray) {
            Json object = Json::object();
            auto& members = object.get_ref<Json::object_t&>();
            members.reserve(done.members.size());
            for (auto& [name, value] : done.members) members.emplace_back(std::move(name), std::move(value));
            *done.slot = std::move(object);
        }
        open_.pop_back();
        return true;
    }

    const std::function<bool(const std::string&)>& keepsTextsOf_;
    Json root_;
    NumberTexts texts_;
    std::deque<Open> open_;  // a deque, so that an open container never moves
    Json* slot_ = nullptr;
    bool keeping_ = false;  // inside a top-level member whose numbers keep their texts
};

}  // namespace

ReadJson readJson(std::string_view text, const std::function<bool(const std::string&)>& keepsTextsOf) {
    Builder builder(keepsTextsOf);
    Json::sax_parse(text, &builder);
    return builder.take();
}
