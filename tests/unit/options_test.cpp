/*
 * Tests that checkOptionsText turns an options text, or its absence, into an ordered JSON object
 * whose Sliding, FrontPanel and Brightness lie in range, plus three display lines, and that
 * readOptionsFile reads a file's bytes. One table pairs each input with its expected object and
 * lines, and a second lists texts that must throw. A fixture writes real files into a fresh
 * temporary directory for each test. An unreadable file gives nullopt and so the defaults, while
 * an empty or malformed file reaches the parser and throws.
 */
#include "service/options.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// One table row: the input, the expected object as JSON text, and the three lines, always in the
// order Sliding, Front Panel, LED Brightness.
struct CheckCase {
    const char* name;
    std::optional<std::string> text;  // nothing: the file could not be read
    std::string expected;             // the checked options, in member order
    std::vector<std::string> lines;
};

// The lines for Sliding 3, FrontPanel 1 and Brightness 3, the values an option takes when missing
// or refused.
const std::vector<std::string> defaultLines{"Sliding = 3", "Front Panel = Enabled", "LED Brightness = 3"};

// `levels` arrays, each inside the one before.
std::string nestedArrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// `count` zeros, comma-separated.
std::string zeros(std::size_t count) {
    // Starts with one zero and adds one per further count, so zeros(3) is "0,0,0" and zeros(0)
    // still gives "0".
    std::string text = "0";
    for (std::size_t i = 1; i < count; ++i) {
        text += ",0";
    }
    return text;
}

// `count` further members, "m0":0 and on, each followed by a comma.
std::string furtherMembers(std::size_t count) {
    // furtherMembers(2) gives "m0":0,"m1":0, with a trailing comma, so every caller puts another
    // member after it.
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += "\"m" + std::to_string(i) + "\":0,";
    }
    return text;
}

// The bound cases give the ranges: Sliding -2 to 5, FrontPanel 0 to 1, Brightness 0 to 15. A value
// outside its range, of the wrong type or not whole takes its default where it stands. Missing
// options are appended in the order Sliding, FrontPanel, Brightness. In the third row, Brightness
// 20 and the string "2" both become 3 in place, and FrontPanel 1 goes last.
const CheckCase checkCases[] = {
    {"NoFileGivesTheDefaultText", std::nullopt, R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"EmptyObjectGetsAllThreeAddedInOrder", "{}", R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"BadValuesReplacedInPlaceMissingOneAddedLast", R"({"Brightness":20,"Sliding":"2"})",
     R"({"Brightness":3,"Sliding":3,"FrontPanel":1})", defaultLines},
    {"LowBoundsPass",
     R"({"Sliding":-2,"FrontPanel":0,"Brightness":0})",
     R"({"Sliding":-2,"FrontPanel":0,"Brightness":0})",
     {"Sliding = -2", "Front Panel = Disabled", "LED Brightness = 0"}},
    {"HighBoundsPass",
     R"({"Sliding":5,"FrontPanel":1,"Brightness":15})",
     R"({"Sliding":5,"FrontPanel":1,"Brightness":15})",
     {"Sliding = 5", "Front Panel = Enabled", "LED Brightness = 15"}},
    {"BelowLowBoundsTakeDefaults", R"({"Sliding":-3,"FrontPanel":-1,"Brightness":-1})",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"AboveHighBoundsTakeDefaults", R"({"Sliding":6,"FrontPanel":2,"Brightness":16})",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"HugeNumbersTakeDefaults",
     R"({"Sliding":18446744073709551615,"FrontPanel":-9223372036854775808,"Brightness":1e300})",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"NullArrayObjectTakeDefaultsInPlace", R"({"Brightness":{"a":1},"FrontPanel":[0],"Sliding":null})",
     R"({"Brightness":3,"FrontPanel":1,"Sliding":3})", defaultLines},
    {"FurtherMembersKeepTheirPlaces",
     R"({"Colour":"blue","Sliding":1,"List":[1,2],"FrontPanel":0,"Brightness":7,"Last":null})",
     R"({"Colour":"blue","Sliding":1,"List":[1,2],"FrontPanel":0,"Brightness":7,"Last":null})",
     {"Sliding = 1", "Front Panel = Disabled", "LED Brightness = 7"}},
    {"RepeatedMemberKeepsFirstPlaceLastValue",
     R"({"Sliding":1,"Brightness":2,"Sliding":4})",
     R"({"Sliding":4,"Brightness":2,"FrontPanel":1})",
     {"Sliding = 4", "Front Panel = Enabled", "LED Brightness = 2"}},
    {"RepeatedMemberWithBadLastValueTakesDefault", R"({"Sliding":1,"Sliding":9})",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    // A stored setting holds whole bytes: a fraction inside the range is no usable value.
    {"FractionsInsideTheRangeTakeDefaults", R"({"Sliding":2.5,"FrontPanel":0.5,"Brightness":7.25})",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"WholeFractionalNumbersStay",
     R"({"Sliding":-2.0,"FrontPanel":0.0,"Brightness":15.0})",
     R"({"Sliding":-2.0,"FrontPanel":0.0,"Brightness":15.0})",
     {"Sliding = -2.0", "Front Panel = Disabled", "LED Brightness = 15.0"}},
    {"TrueAndFalsePassAsOneAndZero",
     R"({"Sliding":true,"FrontPanel":false,"Brightness":false})",
     R"({"Sliding":true,"FrontPanel":false,"Brightness":false})",
     {"Sliding = 1", "Front Panel = Disabled", "LED Brightness = 0"}},
    {"TrueFrontPanelIsEnabled", R"({"FrontPanel":true})", R"({"FrontPanel":true,"Sliding":3,"Brightness":3})",
     defaultLines},
    {"WhitespaceAroundAndInsideIsFree",
     "\n\t { \"Sliding\" :\r\n 0 , \"Brightness\":1 }\n\n",
     R"({"Sliding":0,"Brightness":1,"FrontPanel":1})",
     {"Sliding = 0", "Front Panel = Enabled", "LED Brightness = 1"}},
    {"NamesAreCaseSensitive", R"({"sliding":1,"FRONTPANEL":0})",
     R"({"sliding":1,"FRONTPANEL":0,"Sliding":3,"FrontPanel":1,"Brightness":3})", defaultLines},
    {"NonAsciiTextInFurtherMembersIsKept",
     "{\"Name\":\"K\xC3\xB6nig\",\"Brightness\":9}",
     "{\"Name\":\"K\xC3\xB6nig\",\"Brightness\":9,\"Sliding\":3,\"FrontPanel\":1}",
     {"Sliding = 3", "Front Panel = Enabled", "LED Brightness = 9"}},
    // The depth limit of every JSON text the connector reads: the file itself is one level. The
    // file is the user's own, so its objects may have any number of members.
    {"NestedAsDeepAsAllowed",
     R"({"Deep":)" + nestedArrays(63) + R"(,"Sliding":1})",
     R"({"Deep":)" + nestedArrays(63) + R"(,"Sliding":1,"FrontPanel":1,"Brightness":3})",
     {"Sliding = 1", "Front Panel = Enabled", "LED Brightness = 3"}},
    {"MoreMembersThanAClientMessageMayHave",
     "{" + furtherMembers(62) + R"("Sliding":1,"FrontPanel":0,"Brightness":2})",
     "{" + furtherMembers(62) + R"("Sliding":1,"FrontPanel":0,"Brightness":2})",
     {"Sliding = 1", "Front Panel = Disabled", "LED Brightness = 2"}},
    {"ThreeThousandMembers", "{" + furtherMembers(3000) + R"("Sliding":1})",
     "{" + furtherMembers(3000) + R"("Sliding":1,"FrontPanel":1,"Brightness":3})",
     {"Sliding = 1", "Front Panel = Enabled", "LED Brightness = 3"}},
    {"LongArraysAreFine",
     R"({"List":[)" + zeros(1000) + R"(],"Sliding":2})",
     R"({"List":[)" + zeros(1000) + R"(],"Sliding":2,"FrontPanel":1,"Brightness":3})",
     {"Sliding = 2", "Front Panel = Enabled", "LED Brightness = 3"}},
};

// Lets gtest name a case in failure messages instead of printing its fields, which for the
// 3000-member text would be huge.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

class OptionsCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(OptionsCheck, GivesTheCheckedObjectAndItsLines) {
    const CheckCase& c = GetParam();
    // The expected text goes through the same parse and dump, so its spacing does not matter; only
    // names, values and their order are compared.
    const CheckedOptions checked = checkOptionsText(c.text);
    // dump() keeps member order and value types (2.0 stays 2.0, true stays true).
    EXPECT_EQ(checked.options.dump(), ordered_json::parse(c.expected).dump());
    EXPECT_EQ(checked.lines, c.lines);
}

// Each test is named after its case, so case names must stay unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, OptionsCheck, testing::ValuesIn(checkCases),
                         [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

struct BadText {
    const char* name;
    std::string text;
};

// Refused: anything but exactly one JSON object, a leading byte order mark, a number beyond double
// range, a lone surrogate escape, and nesting deeper than 64 levels counting the outer object,
// whether by one level or by 70000.
const BadText badTexts[] = {
    {"Empty", ""},
    {"OnlyBlanks", "  \n\t "},
    {"NotJson", "Sliding = 3"},
    {"SingleQuotes", "{'Sliding':3}"},
    {"MissingValue", R"({"Sliding":})"},
    {"Unclosed", R"({"Sliding":3)"},
    {"TrailingText", R"({"Sliding":3} x)"},
    {"SecondObject", "{}{}"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}"},
    {"ByteOrderMarkBeforeBlanks", "\xEF\xBB\xBF {\"Sliding\":3}"},
    {"TopLevelArray", "[]"},
    {"TopLevelPairs", R"([["Sliding",1]])"},
    {"TopLevelNumber", "3"},
    {"TopLevelNull", "null"},
    {"TopLevelTrue", "true"},
    {"TopLevelText", R"("{}")"},
    {"NumberBeyondDouble", R"({"Sliding":1e400})"},
    {"LoneSurrogate", R"({"Sliding":3,"Name":"\ud800"})"},
    {"NestedOneTooDeep", R"({"Deep":)" + nestedArrays(64) + R"(,"Sliding":1})"},
    {"SeventyThousandLevelsInTheFirstMember", R"({"Deep":)" + nestedArrays(70000) + R"(,"Sliding":1})"},
};

void PrintTo(const BadText& c, std::ostream* os) { *os << c.name; }

class OptionsRefused : public testing::TestWithParam<BadText> {};

// The string converts to the optional argument, so these texts take the same path as a file that
// was read.
TEST_P(OptionsRefused, Throws) { EXPECT_ANY_THROW(checkOptionsText(GetParam().text)); }

INSTANTIATE_TEST_SUITE_P(Table, OptionsRefused, testing::ValuesIn(badTexts),
                         [](const testing::TestParamInfo<BadText>& info) { return std::string(info.param.name); });

class OptionsFile : public testing::Test {
protected:
    // The name joins the random seed and the test name, so each test gets its own directory; a
    // leftover from an earlier run under the same name is removed first.
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("options_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    // Binary mode lets bytes such as \r\n reach the file unchanged. The temporary stream closes at
    // the end of the statement, so the file is complete before its path is returned.
    std::string write(const std::string& bytes) {
        const auto path = dir_ / "Options.json";
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    std::filesystem::path dir_;
};

TEST_F(OptionsFile, MissingFileGivesNothing) {
    EXPECT_EQ(readOptionsFile((dir_ / "Options.json").string()), std::nullopt);
}

// A directory at the path exists but is no file to read, so it gives nothing, as a missing file
// does.
TEST_F(OptionsFile, DirectoryGivesNothing) {
    std::filesystem::create_directory(dir_ / "Options.json");
    EXPECT_EQ(readOptionsFile((dir_ / "Options.json").string()), std::nullopt);
}

// The lone \xF6 byte makes the text invalid UTF-8, so it is refused here, before any parsing.
TEST_F(OptionsFile, UndecodableBytesGiveNothing) {
    EXPECT_EQ(readOptionsFile(write("{\"Name\":\"K\xF6nig\"}")), std::nullopt);
}

// An empty file was read: it must reach the parser and end the program, not become the default.
TEST_F(OptionsFile, EmptyFileGivesEmptyText) { EXPECT_EQ(readOptionsFile(write("")), std::optional<std::string>("")); }

// A byte order mark, \r\n and valid UTF-8 come back untouched; checkOptionsText then refuses the
// mark.
TEST_F(OptionsFile, BytesComeBackUnchanged) {
    const std::string text = "\xEF\xBB\xBF{\"Sliding\":1,\r\n\"Name\":\"K\xC3\xB6nig\"}";
    EXPECT_EQ(readOptionsFile(write(text)), std::optional<std::string>(text));
}

// The padding makes the file longer than 100000 bytes, so a partial read would lose the Sliding
// member; -1 is in range, so the first line shows it as written.
TEST_F(OptionsFile, LargeFileIsReadWhole) {
    std::string text = "{\"Pad\":\"" + std::string(100000, 'x') + "\",\"Sliding\":-1}";
    const auto read = readOptionsFile(write(text));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, text);
    EXPECT_EQ(checkOptionsText(read).lines.front(), "Sliding = -1");
}

}  // namespace
