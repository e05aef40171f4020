/*
 * Tests the editor's options handling against a real "Options.json" in a temporary folder.
 * optionsRead parses the file and reports lines through a sink, and initialShownValues turns the
 * resulting Options into the three texts shown to the user. optionsSave writes values back into
 * the same file and reports any problems through the sink. Tables pin down, for each file text,
 * the read lines, the shown values, the exact bytes saved and the save lines. Further tests check
 * that invalid texts throw before any line, that number texts survive byte for byte, that picked
 * values are written, and that peak memory stays bounded.
 */
#include "editor_options.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_folder.h"

namespace {

using Lines = std::vector<std::string>;

// One options file in a folder of its own, with the lines the editor prints.
class EditorOptionsTest : public ::testing::Test {
protected:
    // Every test gets its own TempFolder, so this path never collides with another test's file.
    std::filesystem::path file() const { return folder / "Options.json"; }
    LineSink sink() {
        // The lambda captures this, so a sink is only valid while the fixture lives. Read and save
        // each take a fresh sink, but both append to the one `lines`.
        return [this](std::string_view line) { lines.emplace_back(line); };
    }
    // Throws for text that is not an options file, which InvalidTable relies on; an absent or
    // undecodable file instead yields lines and defaults.
    Options read() { return optionsRead(sink(), file()); }
    // Writes to the same path read() used and reports into the same `lines`, so tests clear
    // `lines` between the two calls to check each alone.
    void save(Options& options, const ShownValues& shown) { optionsSave(options, shown, sink(), file()); }

    TempFolder folder;
    // Every line from read and save, in the order the editor produced them.
    Lines lines;
};

// What one file text gives: the read lines, the shown values, and what saving without a change writes.
struct ReadCase {
    const char* name;
    // std::nullopt makes the test skip writing, which gives the NoFile case.
    std::optional<std::string> fileText;  // no file at all when empty
    // Lines from optionsRead only.
    Lines readLines;
    // Expected result of initialShownValues on what was read; this is also what gets saved.
    ShownValues shown;
    // Exact file bytes after saving the shown values unchanged, in the one-line layout with ", "
    // and ": ".
    std::string written;
    // Lines from optionsSave only, usually empty.
    Lines saveLines;
};

// The inner text inside arrays nested that many levels deep.
std::string nestedArrays(std::size_t levels, const std::string& inner) {
    // For example, nestedArrays(2, "1") gives "[[1]]".
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// The inner text as the value of "a" in objects nested that many levels deep, with the given text after each name.
std::string nestedObjects(std::size_t levels, const std::string& inner, const std::string& colon) {
    std::string text;
    // For example, nestedObjects(2, "1", ":") gives {"a":{"a":1}}; passing ": " builds the text
    // the one-line writer produces.
    for (std::size_t level = 0; level < levels; ++level) text += "{\"a\"" + colon;
    return text + inner + std::string(levels, '}');
}

// numberList(3, ",") gives "1.5,1.5,1.5". A count of 0 still gives one number, since the list
// starts with it.
std::string numberList(std::size_t count, const std::string& separator, const std::string& number = "1.5") {
    std::string list = number;
    for (std::size_t made = 1; made < count; ++made) list += separator + number;
    return list;
}

// Read lines when Sliding and Brightness both fall back to 3.
const Lines kThreeAndThree{"Sliding = 3", "Brightness = 3"};
// A missing or undecodable file reports the problem first, then the defaults.
const Lines kUnreadable{"Problem reading options", "Sliding = 3", "Brightness = 3"};
// What a save writes when nothing usable was read: defaults 3, 1, 3 in the order Sliding,
// FrontPanel, Brightness.
const char* const kDefaultsWritten = R"({"Sliding": 3, "FrontPanel": 1, "Brightness": 3})";

// These cases fix the rules the editor keeps. Members already in the file stay in their place;
// missing ones are appended as Sliding, Brightness, FrontPanel. Sliding must lie in 1 to 5 and
// Brightness in 1 to 7, else it becomes 3. FrontPanel is Disabled only for 0, 0.0, -0 or false;
// anything else, including null or "0", is written as 1. Fractions, 4.0 and true pass the read and
// are written back, but the save reports a problem for them.
const ReadCase kReadCases[] = {
    {"NoFile", std::nullopt, kUnreadable, {"3", "Enabled", "3"}, kDefaultsWritten, {}},
    {"OutOfRangeReplacedInPlace",
     R"({"Sliding":0,"FrontPanel":0,"Brightness":12})",
     kThreeAndThree,
     {"3", "Disabled", "3"},
     R"({"Sliding": 3, "FrontPanel": 0, "Brightness": 3})",
     {}},
    {"EmptyObjectAddsInCheckOrder",
     "{}",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"Sliding": 3, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"LowBoundsPass",
     R"({"Brightness":1,"FrontPanel":1,"Sliding":1})",
     {"Sliding = 1", "Brightness = 1"},
     {"1", "Enabled", "1"},
     R"({"Brightness": 1, "FrontPanel": 1, "Sliding": 1})",
     {}},
    {"HighBoundsPass",
     R"({"Sliding":5,"FrontPanel":1,"Brightness":7})",
     {"Sliding = 5", "Brightness = 7"},
     {"5", "Enabled", "7"},
     R"({"Sliding": 5, "FrontPanel": 1, "Brightness": 7})",
     {}},
    {"ConnectorOnlyValuesBecomeThree",
     R"({"Sliding":-2,"FrontPanel":1,"Brightness":8})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     kDefaultsWritten,
     {}},
    {"JustAboveBoundsBecomeThree",
     R"({"Sliding":6,"FrontPanel":1,"Brightness":0})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     kDefaultsWritten,
     {}},
    {"NonNumbersReplacedInPlace",
     R"({"Brightness":"2","Sliding":null,"FrontPanel":1})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"Brightness": 3, "Sliding": 3, "FrontPanel": 1})",
     {}},
    {"ArrayAndObjectReplacedInPlace",
     R"({"Sliding":[2],"Brightness":{"v":2}})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"Sliding": 3, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"FrontPanelFiveIsEnabled",
     R"({"Sliding":2,"FrontPanel":5,"Brightness":4})",
     {"Sliding = 2", "Brightness = 4"},
     {"2", "Enabled", "4"},
     R"({"Sliding": 2, "FrontPanel": 1, "Brightness": 4})",
     {}},
    {"FrontPanelTextZeroIsEnabled",
     R"({"Sliding":2,"FrontPanel":"0","Brightness":4})",
     {"Sliding = 2", "Brightness = 4"},
     {"2", "Enabled", "4"},
     R"({"Sliding": 2, "FrontPanel": 1, "Brightness": 4})",
     {}},
    {"FrontPanelMinusOneIsEnabled",
     R"({"FrontPanel":-1})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"FrontPanel": 1, "Sliding": 3, "Brightness": 3})",
     {}},
    {"FrontPanelHalfIsEnabled",
     R"({"FrontPanel":0.5})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"FrontPanel": 1, "Sliding": 3, "Brightness": 3})",
     {}},
    {"FrontPanelZeroPointZeroIsDisabled",
     R"({"FrontPanel":0.0})",
     kThreeAndThree,
     {"3", "Disabled", "3"},
     R"({"FrontPanel": 0, "Sliding": 3, "Brightness": 3})",
     {}},
    {"FrontPanelFalseIsDisabled",
     R"({"FrontPanel":false})",
     kThreeAndThree,
     {"3", "Disabled", "3"},
     R"({"FrontPanel": 0, "Sliding": 3, "Brightness": 3})",
     {}},
    {"FrontPanelNullIsEnabled",
     R"({"FrontPanel":null})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"FrontPanel": 1, "Sliding": 3, "Brightness": 3})",
     {}},
    {"FurtherMembersKeptInPlaceAsAscii",
     "{\"Sliding\":2,\"Owner\":\"Zo\xC3\xAB \xE2\x99\x9E \xF0\x9F\x98\x80\",\"FrontPanel\":1,\"Brightness\":4}",
     {"Sliding = 2", "Brightness = 4"},
     {"2", "Enabled", "4"},
     R"({"Sliding": 2, "Owner": "Zo\u00eb \u265e \ud83d\ude00", "FrontPanel": 1, "Brightness": 4})",
     {}},
    {"NestedMembersWrittenOnOneLine",
     R"({"Extra":{"a":[1,{"b":null}],"e":{},"f":[],"t":"q\"\\\n"},"Sliding":4})",
     {"Sliding = 4", "Brightness = 3"},
     {"4", "Enabled", "3"},
     R"({"Extra": {"a": [1, {"b": null}], "e": {}, "f": [], "t": "q\"\\\n"}, "Sliding": 4, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"FractionShownAndWrittenBack",
     R"({"Sliding":2.5,"FrontPanel":0,"Brightness":12})",
     {"Sliding = 2.5", "Brightness = 3"},
     {"2.5", "Disabled", "3"},
     R"({"Sliding": 2.5, "FrontPanel": 0, "Brightness": 3})",
     {"Problem setting sliding"}},
    {"BrightnessFractionWrittenBack",
     R"({"Sliding":1,"FrontPanel":1,"Brightness":6.5})",
     {"Sliding = 1", "Brightness = 6.5"},
     {"1", "Enabled", "6.5"},
     R"({"Sliding": 1, "FrontPanel": 1, "Brightness": 6.5})",
     {"Problem setting brightness"}},
    {"WholeNumberWithFractionPartWrittenBack",
     R"({"Sliding":4.0,"FrontPanel":1,"Brightness":2})",
     {"Sliding = 4.0", "Brightness = 2"},
     {"4.0", "Enabled", "2"},
     R"({"Sliding": 4.0, "FrontPanel": 1, "Brightness": 2})",
     {"Problem setting sliding"}},
    {"TrueCountsAsOne",
     R"({"Sliding":true,"FrontPanel":1,"Brightness":false})",
     {"Sliding = true", "Brightness = 3"},
     {"true", "Enabled", "3"},
     R"({"Sliding": true, "FrontPanel": 1, "Brightness": 3})",
     {"Problem setting sliding"}},
    {"RepeatedMemberFirstPlaceLastValue",
     R"({"Sliding":1,"Brightness":2,"Sliding":4})",
     {"Sliding = 4", "Brightness = 2"},
     {"4", "Enabled", "2"},
     R"({"Sliding": 4, "Brightness": 2, "FrontPanel": 1})",
     {}},
    {"WhitespaceAroundIsFree",
     "\r\n\t {\n  \"Sliding\" : 5 ,\r\n  \"Brightness\" : 7\n}\n\n",
     {"Sliding = 5", "Brightness = 7"},
     {"5", "Enabled", "7"},
     R"({"Sliding": 5, "Brightness": 7, "FrontPanel": 1})",
     {}},
    {"RepeatedFurtherMemberKeepsLastTexts",
     R"({"x":1.50,"Sliding":2,"x":[1E1,-0]})",
     {"Sliding = 2", "Brightness = 3"},
     {"2", "Enabled", "3"},
     R"({"x": [1E1, -0], "Sliding": 2, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"NamesLikePlacesKeptApart",
     R"({"a/b":1.50,"a":{"b":2.50},"a~1b":3.50,"":[4.50],"0":5.50})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"a/b": 1.50, "a": {"b": 2.50}, "a~1b": 3.50, "": [4.50], "0": 5.50, "Sliding": 3, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"OwnedNamesInsideFurtherMemberKept",
     R"({"Extra":{"Sliding":2.50,"FrontPanel":-0,"Brightness":1E0}})",
     kThreeAndThree,
     {"3", "Enabled", "3"},
     R"({"Extra": {"Sliding": 2.50, "FrontPanel": -0, "Brightness": 1E0}, "Sliding": 3, "Brightness": 3, "FrontPanel": 1})",
     {}},
    // The editor's own members are written from their values, as they are shown.
    {"OwnedMembersWrittenFromValues",
     R"({"Sliding":4.00,"FrontPanel":-0,"Brightness":1E0})",
     {"Sliding = 4.0", "Brightness = 1.0"},
     {"4.0", "Disabled", "1.0"},
     R"({"Sliding": 4.0, "FrontPanel": 0, "Brightness": 1.0})",
     {"Problem setting sliding", "Problem setting brightness"}},
    // The top-level object and 63 levels inside a further member: as deep as an options file may nest.
    {"DeepestArraysKept",
     R"({"Sliding":2,"Extra":)" + nestedArrays(63, R"(1.50,-0,"s",null)") + "}",
     {"Sliding = 2", "Brightness = 3"},
     {"2", "Enabled", "3"},
     R"({"Sliding": 2, "Extra": )" + nestedArrays(63, R"(1.50, -0, "s", null)") +
         R"(, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"DeepestObjectsKept",
     R"({"Extra":)" + nestedObjects(63, "1E5", ":") + R"(,"Sliding":5})",
     {"Sliding = 5", "Brightness = 3"},
     {"5", "Enabled", "3"},
     R"({"Extra": )" + nestedObjects(63, "1E5", ": ") + R"(, "Sliding": 5, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"EscapedNulKept",
     R"({"Note":"a\u0000b","Sliding":2})",
     {"Sliding = 2", "Brightness = 3"},
     {"2", "Enabled", "3"},
     R"({"Note": "a\u0000b", "Sliding": 2, "Brightness": 3, "FrontPanel": 1})",
     {}},
    {"UndecodableBytesCountAsUnreadable",
     "{\"Sliding\":2,\"Owner\":\"\xFF\"}",
     kUnreadable,
     {"3", "Enabled", "3"},
     kDefaultsWritten,
     {}},
};

// Joins the file fixture with one ReadCase per instance.
class ReadTable : public EditorOptionsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTable, ShowsAndWritesBack) {
    const ReadCase& c = GetParam();
    // Without fileText no file exists, so read() takes the unreadable path and the save creates
    // the file.
    if (c.fileText) writeFile(file(), *c.fileText);

    Options options = read();
    EXPECT_EQ(lines, c.readLines);
    // The shown values from the read are saved unchanged, so `written` shows what a save without
    // any user change produces.
    const ShownValues shown = initialShownValues(options);
    EXPECT_EQ(shown.sliding, c.shown.sliding);
    EXPECT_EQ(shown.panel, c.shown.panel);
    EXPECT_EQ(shown.bright, c.shown.bright);

    // Clearing here keeps the read lines out of the comparison with saveLines.
    lines.clear();
    save(options, shown);
    EXPECT_EQ(lines, c.saveLines);
    EXPECT_EQ(fileContent(file()), c.written);
}

// Each case name becomes the test name, so names must stay unique and be valid gtest identifiers.
INSTANTIATE_TEST_SUITE_P(EditorOptions, ReadTable, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct InvalidCase {
    const char* name;
    std::string fileText;
};

// Every text here must make read() throw, unlike a missing file or undecodable bytes, which give
// kUnreadable lines. The 64-level cases add the top-level object to reach 65 levels. The
// 100000-level cases check that reading stops at the limit whether the deep value comes last or
// before another member.
const InvalidCase kInvalidCases[] = {
    {"EmptyFile", ""},
    {"OnlyBlanks", " \n\t "},
    {"TextAfterObject", R"({"Sliding":2} x)"},
    {"SecondObject", "{}{}"},
    {"CutShort", R"({"Sliding":)"},
    {"ByteOrderMark", "\xEF\xBB\xBF{}"},
    {"TopLevelArray", "[]"},
    {"TopLevelPairs", R"([["Sliding", 2]])"},
    {"TopLevelNumber", "3"},
    {"TopLevelNull", "null"},
    {"TopLevelText", R"("Sliding")"},
    // The JSON reader refuses what it cannot hold, as RFC 8259 allows.
    {"NumberBeyondDouble", R"({"Extra":1e400})"},
    {"NegativeNumberBeyondDouble", R"({"Sliding":2,"Extra":[-1E309]})"},
    {"LoneHighSurrogate", R"({"Extra":"\ud800"})"},
    {"LoneLowSurrogate", R"({"Extra":"\udc00x"})"},
    {"HighSurrogateBeforeNoLowOne", R"({"Extra":"\ud800\u0041"})"},
    // Nesting beyond 64 levels, the top-level object counting 1.
    {"ArraysOneLevelTooDeep", R"({"Extra":)" + nestedArrays(64, "") + "}"},
    {"ObjectsOneLevelTooDeep", R"({"Extra":)" + nestedObjects(64, "1", ":") + "}"},
    {"NumbersFarTooDeep", R"({"Sliding":2,"Extra":)" + nestedArrays(999, numberList(1000, ",")) + "}"},
    {"FarTooDeepLast", R"({"Sliding":2,"Extra":)" + nestedArrays(100000, "") + "}"},
    {"FarTooDeepBeforeAnotherMember", R"({"Extra":)" + nestedArrays(100000, "") + R"(,"Sliding":2})"},
    // A NUL is a character like any other, and JSON has no place for it unescaped.
    {"NulAfterObject", std::string(R"({"Sliding":2,"FrontPanel":1,"Brightness":4})") + '\0' + "x"},
    {"NulAfterObjectAlone", std::string(R"({"Sliding":2})") + '\0'},
    {"NulInsideString", std::string(R"({"Note":"a)") + '\0' + R"(b"})"},
};

class InvalidTable : public EditorOptionsTest, public ::testing::WithParamInterface<InvalidCase> {};

TEST_P(InvalidTable, EndsBeforeAnyLine) {
    writeFile(file(), GetParam().fileText);
    // The throw must come before the sink gets anything; the next line proves no partial lines
    // went out.
    EXPECT_ANY_THROW(read());
    EXPECT_EQ(lines, Lines{});
}

INSTANTIATE_TEST_SUITE_P(EditorOptions, InvalidTable, ::testing::ValuesIn(kInvalidCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The program then ends as for text that is not JSON.
TEST(EditorOptions, NestingTooDeepIsNoOptionsText) {
    // Too-deep nesting throws the same InvalidOptionsText type as broken syntax, so callers need
    // no separate case for it.
    EXPECT_THROW(parseOptionsText(R"({"Extra":)" + nestedArrays(64, "") + "}"), InvalidOptionsText);
}

// Peak memory, in KiB, of reading the file and saving it without a change, in a process of its own.
long peakKibOfReadAndSave(const std::filesystem::path& file) {
    // A fresh child is measured so that earlier tests' memory in this process does not count, and
    // wait4 reports only this child's usage.
    const pid_t child = ::fork();
    if (child == 0) {
        // Discards lines; only memory and the written file matter here.
        const LineSink quiet = [](std::string_view) {};
        // Any throw becomes exit 1. _exit in both paths skips static destructors and atexit
        // handlers copied from the test process, and skips the child-side TempFolder cleanup,
        // since no stack unwinding happens.
        try {
            Options options = optionsRead(quiet, file);
            optionsSave(options, initialShownValues(options), quiet, file);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    // `status` stays 0 if wait4 fails, but the return value check catches that case.
    int status = 0;
    rusage usage{};
    // Returns -1 for a failed wait, a signal or a nonzero exit, so callers must check for a
    // positive result before comparing. ru_maxrss is in KiB on Linux.
    if (::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

// A kept number text costs the same however deep its number stands: the same numbers cost about the same 63 levels
// down as in a flat list (a path kept per number would cost some 60 times as much for each).
TEST_F(EditorOptionsTest, DeepNumbersCostAboutWhatFlatOnesCost) {
    // The text "1.50" differs from what its double would print, so the save can only reproduce it
    // from a kept text.
    const std::string numbers = numberList(100000, ",", "1.50");
    writeFile(folder / "flat.json", R"({"Extra":[)" + numbers + "]}");
    // The top-level object plus 63 arrays is 64 levels, the deepest a file may nest.
    writeFile(folder / "deep.json", R"({"Extra":)" + nestedArrays(63, numbers) + "}");
    const long flat = peakKibOfReadAndSave(folder / "flat.json");
    const long deep = peakKibOfReadAndSave(folder / "deep.json");
    // A -1 from a failed child would make the ratio check meaningless, so both must be positive
    // first.
    ASSERT_GT(flat, 0);
    ASSERT_GT(deep, 0);
    // A factor of 2 leaves room for allocator noise while still failing on a per-depth cost.
    EXPECT_LT(deep, 2 * flat) << "peak KiB: flat " << flat << ", deep " << deep;
    // This also proves the deep file was really saved: the defaults are appended and the
    // separators become ", ".
    EXPECT_EQ(fileContent(folder / "deep.json"), R"({"Extra": )" + nestedArrays(63, numberList(100000, ", ", "1.50")) +
                                                     R"(, "Sliding": 3, "Brightness": 3, "FrontPanel": 1})");
}

// A number costs about what a null costs, whether it keeps its text or not: one value each, not a record per number.
TEST_F(EditorOptionsTest, NumbersCostAboutWhatNullsCost) {
    // One million values each. "1.5" prints back as itself from its double, while "1.50" needs its
    // text kept, so the three files separate the cost of a kept text from the cost of a plain
    // number.
    writeFile(folder / "nulls.json", R"({"Extra":[)" + numberList(1000000, ",", "null") + "]}");
    writeFile(folder / "numbers.json", R"({"Extra":[)" + numberList(1000000, ",") + "]}");
    writeFile(folder / "kept.json", R"({"Extra":[)" + numberList(1000000, ",", "1.50") + "]}");
    const long nullsKib = peakKibOfReadAndSave(folder / "nulls.json");
    const long numbersKib = peakKibOfReadAndSave(folder / "numbers.json");
    const long keptKib = peakKibOfReadAndSave(folder / "kept.json");
    ASSERT_GT(nullsKib, 0);
    ASSERT_GT(numbersKib, 0);
    ASSERT_GT(keptKib, 0);
    // Both ratios are taken against nulls, the cheapest value.
    EXPECT_LT(numbersKib, 2 * nullsKib) << "peak KiB: numbers " << numbersKib << ", nulls " << nullsKib;
    EXPECT_LT(keptKib, 2 * nullsKib) << "peak KiB: numbers with kept texts " << keptKib << ", nulls " << nullsKib;
    // The kept file must come back with every "1.50" intact.
    EXPECT_EQ(fileContent(folder / "kept.json"), R"({"Extra": [)" + numberList(1000000, ", ", "1.50") +
                                                     R"(], "Sliding": 3, "Brightness": 3, "FrontPanel": 1})");
}

// Number texts that a member the editor does not own must keep, byte for byte, wherever they stand in it.
const char* const kNumberTexts[] = {
    "123456789012345678901234567890",
    "-123456789012345678901234567890",
    "18446744073709551615",
    "18446744073709551616",
    "-9223372036854775808",
    "-9223372036854775809",
    "0",
    "-0",
    "-7",
    "0.0",
    "-0.0",
    "1.50",
    "0.30000000000000004",
    "3.14159265358979323846264338327950288",
    "1E5",
    "1e5",
    "1e+5",
    "1E-5",
    "-1.5e-7",
    "1e300",
    "4.9e-324",
    "1e-400",
    "100000000000000000000000000000e-29",
};

// The parameter is one entry of kNumberTexts.
class NumberTextTable : public EditorOptionsTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(NumberTextTable, SurvivesSave) {
    const std::string number = GetParam();
    // The number stands in three places: as a member value, as an array element, and inside an
    // object in that array.
    writeFile(file(), R"({"Sliding":2,"Extra":)" + number + R"(,"List":[)" + number + R"(,{"in":)" + number +
                          R"(}],"FrontPanel":1,"Brightness":4})");
    Options options = read();
    save(options, initialShownValues(options));
    // Sliding 2 and Brightness 4 are in range, so the read reports them and the save reports
    // nothing.
    EXPECT_EQ(lines, (Lines{"Sliding = 2", "Brightness = 4"}));
    EXPECT_EQ(fileContent(file()), R"({"Sliding": 2, "Extra": )" + number + R"(, "List": [)" + number + R"(, {"in": )" +
                                       number + R"(}], "FrontPanel": 1, "Brightness": 4})");
}

// No name generator is given, so gtest numbers these instances.
INSTANTIATE_TEST_SUITE_P(EditorOptions, NumberTextTable, ::testing::ValuesIn(kNumberTexts));

// What the user picked, over the options as read.
struct PickCase {
    const char* name;
    std::string fileText;
    // Shown texts as the user set them; the test passes them to save in place of
    // initialShownValues.
    ShownValues picked;
    std::string written;
    Lines saveLines;
};

// "Enabled" must match exactly, so "enabled" writes 0. A text that is not a number ("" or "4x")
// leaves its member as it was and reports a problem. A picked value replaces an out-of-range or
// fractional one that was read.
const PickCase kPickCases[] = {
    {"PickedListValues",
     R"({"Sliding":2.5,"Note":"x","FrontPanel":0,"Brightness":12})",
     {"2", "Enabled", "7"},
     R"({"Sliding": 2, "Note": "x", "FrontPanel": 1, "Brightness": 7})",
     {}},
    {"DisabledWritesZero",
     R"({"Sliding":1,"FrontPanel":7,"Brightness":1})",
     {"5", "Disabled", "1"},
     R"({"Sliding": 5, "FrontPanel": 0, "Brightness": 1})",
     {}},
    {"MissingPanelAddedLast",
     R"({"Brightness":2,"Other":[],"Sliding":3})",
     {"3", "Disabled", "2"},
     R"({"Brightness": 2, "Other": [], "Sliding": 3, "FrontPanel": 0})",
     {}},
    {"OnlyExactEnabledIsOne",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})",
     {"3", "enabled", "3"},
     R"({"Sliding": 3, "FrontPanel": 0, "Brightness": 3})",
     {}},
    {"UnreadableTextsKeepMembers",
     R"({"Sliding":2,"FrontPanel":1,"Brightness":4})",
     {"", "Enabled", "4x"},
     R"({"Sliding": 2, "FrontPanel": 1, "Brightness": 4})",
     {"Problem setting sliding", "Problem setting brightness"}},
};

class PickTable : public EditorOptionsTest, public ::testing::WithParamInterface<PickCase> {};

TEST_P(PickTable, WritesPickedValues) {
    const PickCase& c = GetParam();
    writeFile(file(), c.fileText);
    Options options = read();
    // Clearing drops the read lines, since only the save's lines are compared.
    lines.clear();
    save(options, c.picked);
    EXPECT_EQ(lines, c.saveLines);
    EXPECT_EQ(fileContent(file()), c.written);
}

INSTANTIATE_TEST_SUITE_P(EditorOptions, PickTable, ::testing::ValuesIn(kPickCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorOptionsTest, FolderInPlaceOfFileCannotBeReadNorSaved) {
    // A directory under the file's name cannot be read as a file nor replaced by one.
    std::filesystem::create_directory(file());
    Options options = read();
    EXPECT_EQ(lines, kUnreadable);

    lines.clear();
    save(options, initialShownValues(options));
    // The save reports one problem line, and the next line checks that the directory is left in
    // place.
    EXPECT_EQ(lines, Lines{"Problem saving options"});
    EXPECT_TRUE(std::filesystem::is_directory(file()));
}

}  // namespace
