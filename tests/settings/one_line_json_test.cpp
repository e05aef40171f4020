#include "one_line_json.h"

#include <gtest/gtest.h>

namespace {

struct LayoutCase {
    const char* name;
    const char* input;  // parsed, so member order is the text's
    const char* written;
};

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

TEST(OneLineJson, WritesKeptNumberTextsAtTheirPlacesOnly) {
    const auto value = nlohmann::ordered_json::parse(R"({"a":[1,2],"b":"s","c":{"d":3}})");
    using Place = nlohmann::ordered_json::json_pointer;
    // A text at a place that holds no number (left from a replaced value) is not written.
    const NumberTexts texts{
        {Place("/a/1"), "2.0"}, {Place("/b"), "9"}, {Place("/a"), "7"}, {Place("/c/d"), "3E0"}, {Place("/x"), "1"}};
    EXPECT_EQ(oneLineJson(value, texts), R"({"a": [1, 2.0], "b": "s", "c": {"d": 3E0}})");
    EXPECT_EQ(oneLineJson(value), R"({"a": [1, 2], "b": "s", "c": {"d": 3}})");
}

}  // namespace
