/*
 * Packs each kept text end to end into one growing string and hands back a NaN double whose
 * payload bits carry the text's index, which text() unpacks to find its slice.
 */
#include "number_texts.h"

#include <bit>
#include <cmath>
#include <cstdint>

namespace {

constexpr std::uint64_t kQuietNan = 0x7FF8'0000'0000'0000;
constexpr std::uint64_t kPayloadBits = 0x0007'FFFF'FFFF'FFFF;

}  // namespace

nlohmann::ordered_json NumberTexts::keep(std::string_view text) {
    const std::uint64_t index = ends_.size();
    texts_ += text;
    ends_.push_back(texts_.size());
    return nlohmann::ordered_json(std::bit_cast<double>(kQuietNan | index));
}

std::optional<std::string_view> NumberTexts::text(const nlohmann::ordered_json& value) const {
    if (!value.is_number_float()) return std::nullopt;
    const double number = value.get<double>();
    if (!std::isnan(number)) return std::nullopt;
    const std::uint64_t index = std::bit_cast<std::uint64_t>(number) & kPayloadBits;
    if (index >= ends_.size()) return std::nullopt;
    // Keeping "1.50" and then "1E5" gives texts_ "1.501E5" and ends_ {4, 7}, so index 1 starts at
    // 4 and runs for 3 bytes, giving "1E5".
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(texts_).substr(begin, ends_[index] - begin);
}
