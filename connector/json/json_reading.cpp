#include "json/json_reading.h"

#include <string>
#include <vector>

using nlohmann::ordered_json;

nlohmann::ordered_json parseWithinLimits(std::string_view text, const JsonLimits& limits) {
    // The parser gives each event the number of containers open around it: a container starts
    // at the depth of its parent, the members of an object are counted at the object's own depth.
    std::vector<std::size_t> members(limits.maxDepth + 2, 0);
    const ordered_json::parser_callback_t check = [&](int depth, ordered_json::parse_event_t event, ordered_json&) {
        const auto level = static_cast<std::size_t>(depth);
        switch (event) {
            case ordered_json::parse_event_t::object_start:
            case ordered_json::parse_event_t::array_start:
                if (level >= limits.maxDepth) {
                    throw JsonLimitError("JSON text nested deeper than " + std::to_string(limits.maxDepth) + " levels");
                }
                members[level + 1] = 0;
                break;
            case ordered_json::parse_event_t::key:
                if (++members[level] > limits.maxMembers) {
                    throw JsonLimitError("JSON object with more than " + std::to_string(limits.maxMembers) +
                                         " members");
                }
                break;
            default:
                break;
        }
        return true;
    };
    return ordered_json::parse(text, check);
}
