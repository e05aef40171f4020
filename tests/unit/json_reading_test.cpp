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

}  // namespace
