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

}  // namespace
