#include "json/json_reading.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>
#include <string>
#include <typeinfo>

using nlohmann::ordered_json;

namespace {

constexpr JsonLimits kUnlimitedMembers{64, std::numeric_limits<std::size_t>::max()};

// `count` members "m0": 0 and on, under names that begin with `prefix`.
std::string membersText(std::size_t count, const std::string& prefix = "m") {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += (i ? ", \"" : "\"") + prefix + std::to_string(i) + "\": " + std::to_string(i);
    }
    return text;
}

// The value as text with its member order, or the kind and text of the error.
template <typename Parse>
std::string outcome(Parse parse) {
    try {
        return parse().dump();
    } catch (const ordered_json::exception& error) {
        return std::string(typeid(error).name()) + ": " + error.what();
    }
}

// Texts read as ordered_json::parse reads them: the same value, member order and all, or the
// same error of the same kind. A repeated member is found by walking a narrow object and by an
// index in a wide one, so both sides of the width where the index starts are here.
struct SameAsParseCase {
    const char* name;
    std::string text;
};

void PrintTo(const SameAsParseCase& c, std::ostream* os) { *os << c.name; }

class SameAsParse : public ::testing::TestWithParam<SameAsParseCase> {};

TEST_P(SameAsParse, GivesTheSameValueOrError) {
    const std::string& text = GetParam().text;
    EXPECT_EQ(outcome([&] { return parseWithinLimits(text, kUnlimitedMembers); }),
              outcome([&] { return ordered_json::parse(text); }));
}

INSTANTIATE_TEST_SUITE_P(
    Table, SameAsParse,
    ::testing::Values(
        SameAsParseCase{"Scalars", "[null, true, false, 0, -1, 18446744073709551615, 1.5e3, \"\\u00e9\"]"},
        SameAsParseCase{"TopLevelNumber", " 42 "}, SameAsParseCase{"TopLevelText", "\"a\""},
        SameAsParseCase{"EmptyContainers", R"({"a": {}, "b": [], "c": [{}, [], [[]], {"d": {}}]})"},
        SameAsParseCase{"MemberOrderKept", R"({"z": 1, "a": 2, "m": {"y": 1, "b": 2}})"},
        SameAsParseCase{"RepeatedMemberFirstPlaceLastValue", R"({"a": 1, "b": 2, "a": 3})"},
        SameAsParseCase{"RepeatedValueReplacedByContainer", R"({"a": 1, "b": 2, "a": {"c": [1]}, "d": 4})"},
        SameAsParseCase{"RepeatedContainerReplacedByValue", R"({"a": [1, {"x": 2}], "b": 2, "a": null})"},
        SameAsParseCase{"RepeatedInNestedObjects", R"({"a": {"a": 1, "a": 2}, "a": {"b": 1, "b": [2]}})"},
        SameAsParseCase{"RepeatedInAWideObject",
                        "{" + membersText(40) + R"(, "m3": "x", "m39": [], )" + membersText(3, "n") + R"(, "m0": {}})"},
        SameAsParseCase{"RepeatedWhereTheIndexStarts",
                        "{" + membersText(16) + R"(, "m15": "x", "m0": "y", )" + membersText(17) + "}"},
        SameAsParseCase{"ArrayOfWideObjects", "[{" + membersText(30) + "}, {" + membersText(30) + R"(, "m1": 9}])"},
        SameAsParseCase{"NotJson", "hello"}, SameAsParseCase{"Empty", ""},
        SameAsParseCase{"TrailingText", R"({"a": 1} x)"}, SameAsParseCase{"UnclosedArray", R"({"a": [1, 2)"},
        SameAsParseCase{"MissingColon", R"({"a" 1})"}, SameAsParseCase{"NumberBeyondDouble", "[1e400]"},
        SameAsParseCase{"LoneSurrogate", R"(["\ud800"])"}, SameAsParseCase{"InvalidUtf8", "[\"\xFF\"]"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no member limit, as the options file is read: a wide object keeps every member in order,
// a repeated one in its first place with its last value.
TEST(UnlimitedMembers, WideObjectKeepsOrderAndRepeats) {
    const std::string text = "{" + membersText(100000) + R"(, "m5": "last"})";
    const ordered_json value = parseWithinLimits(text, kUnlimitedMembers);
    ASSERT_EQ(value.size(), 100000u);
    EXPECT_EQ(value.begin().key(), "m0");
    EXPECT_EQ(std::next(value.begin(), 5).key(), "m5");
    EXPECT_EQ(std::prev(value.end()).key(), "m99999");
    EXPECT_EQ(value.at("m5"), "last");
    EXPECT_EQ(value.at("m6"), 6);
}

// A NUL byte is a character: no JSON text holds one unescaped, and what follows it is still
// read. The options file is read like this too.
struct NulCase {
    const char* name;
    std::string text;
    const char* error;  // what the refusal says
};

void PrintTo(const NulCase& c, std::ostream* os) { *os << c.name; }

class Nul : public ::testing::TestWithParam<NulCase> {};

TEST_P(Nul, IsRefusedWhereverItStands) {
    EXPECT_EQ(outcome([&] { return parseWithinLimits(GetParam().text, kUnlimitedMembers); }),
              std::string(typeid(ordered_json::parse_error).name()) + ": " + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Nul,
    ::testing::Values(
        NulCase{"AfterAnObject", std::string("{\"Sliding\": 2}\0{\"Sliding\": 9} x", 31),
                "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing value - "
                "invalid literal; last read: '<U+0000>'"},
        NulCase{"AtTheEnd", std::string("[1]\0", 4),
                "[json.exception.parse_error.101] parse error at line 1, column 4: syntax error while parsing value - "
                "invalid literal; last read: '<U+0000>'"},
        NulCase{"Alone", std::string("\0", 1),
                "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
                "invalid literal; last read: '<U+0000>'"},
        NulCase{"InsideAText", std::string("{\"a\": \"x\0y\"}", 12),
                "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing value - "
                "invalid string: control character U+0000 (NUL) must be escaped to \\u0000; last read: "
                "'\"x<U+0000>'"},
        NulCase{"InsideAnArray", std::string("[1, \0 2]", 8),
                "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - "
                "invalid literal; last read: '<U+0000>'"},
        NulCase{"OnALaterLine", std::string("{\"a\":\n [1,\n  2]}\0", 17),
                "[json.exception.parse_error.101] parse error at line 3, column 6: syntax error while parsing "
                "value - invalid literal; last read: '<U+0000>'"},
        NulCase{"AfterAFaultBeforeIt", std::string("{\"a\": x}\0", 10),
                "[json.exception.parse_error.101] parse error at line 1, column 7: syntax error while parsing "
                "value - invalid literal; last read: '\"a\": x'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Nul, LimitsBeforeItStillApply) {
    const std::string deep = std::string(65, '[') + std::string(65, ']') + std::string(1, '\0');
    EXPECT_THROW(parseWithinLimits(deep, kUnlimitedMembers), JsonLimitError);
}

// Every value counts, containers too, wherever it stands; a text over the limit is refused at the
// value past it. The options file is read without this limit.
TEST(ValueLimit, CountsEveryValueAndRefusesThePastOne) {
    const JsonLimits limits{64, 64, 5};
    EXPECT_EQ(parseWithinLimits(R"({"a": [1, {}], "b": "x"})", limits).dump(), R"({"a":[1,{}],"b":"x"})");
    EXPECT_EQ(parseWithinLimits("[[[[0]]]]", limits).dump(), "[[[[0]]]]");
    for (const char* over : {R"({"a": [1, {}], "b": "x", "c": null})", "[[[[[0]]]]]", "[0, 0, 0, 0, 0]",
                             R"([{}, [], "", 0, false])", "[1, 2, 3, 4, 5] x"}) {
        try {
            parseWithinLimits(over, limits);
            ADD_FAILURE() << over << " was read";
        } catch (const JsonLimitError& error) {
            EXPECT_STREQ(error.what(), "JSON text with more than 5 values") << over;
        }
    }
}

TEST(ValueLimit, NoneUnlessGiven) {
    std::string text = "[0";
    for (int i = 0; i < 200000; ++i) {
        text += ", {}";
    }
    EXPECT_EQ(parseWithinLimits(text + "]", JsonLimits{64, 64}).size(), 200001u);
}

}  // namespace
