#include "one_line_json.h"

#include <gtest/gtest.h>

#include "nesting_limit.h"

namespace {

struct LayoutCase {
    const char* name;
    const char* input;  // parsed, so member order is the text's
    const char* written;
};

// In Scalars, 1e300 comes back as 1e+300, the double's own form, while the largest unsigned 64-bit
// integer stays exact.
const LayoutCase kLayoutCases[] = {
    {"EmptyObject", "{}", "{}"},
    {"EmptyArray", "[]", "[]"},
    {"Separators", R"({"b":1,"a":[1,2,3]})", R"({"b": 1, "a": [1, 2, 3]})"},
    {"EmptyContainersInside", R"({"o":{},"l":[],"n":[[],{}]})", R"({"o": {}, "l": [], "n": [[], {}]})"},
    {"Scalars", R"([true,false,null,-7,2.5,1e300,18446744073709551615])",
     "[true, false, null, -7, 2.5, 1e+300, 18446744073709551615]"},
    {"Escapes", R"(["q\"b\\s\/n\n\t\u0001\u007f"])", R"(["q\"b\\s/n\n\t\u0001\u007f"])"},
    {"NonAsciiAsEscapes", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]", R"(["\u00e9\u20ac\ud83d\ude00"])"},
    {"NonAsciiNames", "{\"\xC3\xA9\":1}", R"({"\u00e9": 1})"},
    {"BlanksInsideTextsKept", R"({"a, b": "c: d"})", R"({"a, b": "c: d"})"},
};

class LayoutTable : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutTable, WritesOneLine) {
    const auto& c = GetParam();
    EXPECT_EQ(oneLineJson(nlohmann::ordered_json::parse(c.input)), c.written);
}

INSTANTIATE_TEST_SUITE_P(OneLineJson, LayoutTable, ::testing::ValuesIn(kLayoutCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OneLineJson, ReadsBackToSameValue) {
    const auto value = nlohmann::ordered_json::parse(R"({"z":[{"y":"\u00e9"},null],"a":0.1})");
    EXPECT_EQ(nlohmann::ordered_json::parse(oneLineJson(value)), value);
}

TEST(OneLineJson, WritesKeptNumberTextsWhereTheirValuesStand) {
    NumberTexts texts;
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(R"({"a":[1,2],"b":"s","c":{"d":3}})");
    // keep stores the text and returns a value standing for it, which only oneLineJson with the
    // same texts writes as that text.
    value["a"][1] = texts.keep("2.0");
    value["c"]["d"] = texts.keep("3E0");
    value["e"] = value["c"];  // a copy stands for the same text
    EXPECT_EQ(oneLineJson(value, texts), R"({"a": [1, 2.0], "b": "s", "c": {"d": 3E0}, "e": {"d": 3E0}})");
    // Without its texts such a value is no number that JSON can write.
    EXPECT_EQ(oneLineJson(value), R"({"a": [1, null], "b": "s", "c": {"d": null}, "e": {"d": null}})");
}

// A value as deep as the reader lets through is written; one level more is refused instead of going on down.
TEST(OneLineJson, WritesUpToTheNestingLimit) {
    nlohmann::ordered_json value = nlohmann::ordered_json::array();
    // The loop wraps the array in kMaxNestingDepth - 1 objects, reaching the full depth. The keys
    // alternate "a" and "b", which have the same length.
    for (std::size_t level = 1; level < kMaxNestingDepth; ++level) {
        nlohmann::ordered_json outer = nlohmann::ordered_json::object();
        outer[level % 2 == 0 ? "a" : "b"] = std::move(value);
        value = std::move(outer);
    }
    // Each of the 63 objects adds {"a": } (7 characters) and the innermost array adds "[]", so 63
    // × 7 + 2 = 443.
    EXPECT_EQ(oneLineJson(value).size(), 63 * std::string(R"({"a": })").size() + 2);
    nlohmann::ordered_json deeper = nlohmann::ordered_json::array();
    deeper.push_back(std::move(value));
    // One more array level is refused with NestingTooDeep.
    EXPECT_THROW(oneLineJson(deeper), NestingTooDeep);
}

}  // namespace
