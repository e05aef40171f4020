/*
 * Checks isValidUtf8 against a table of named byte strings, each marked valid or not, with one
 * test run per row.
 */
#include "utf8_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

// The valid rows cover one to four byte sequences up to the highest code point. The invalid rows
// cover stray continuations, overlong forms, surrogates, values above the highest, cut or broken
// sequences and bad lead bytes.
const Utf8Case kUtf8Cases[] = {
    {"Empty", "", true},
    {"Ascii", "{\"a\": 1}", true},
    {"TwoBytes", "\xC3\xA9", true},
    {"ThreeBytes", "\xE2\x82\xAC", true},
    {"FourBytes", "\xF0\x9F\x98\x80", true},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF", true},
    {"LoneContinuation", "\x80", false},
    {"Latin1Byte", "caf\xE9", false},
    {"OverlongTwoBytes", "\xC0\xAF", false},
    {"OverlongThreeBytes", "\xE0\x80\xAF", false},
    {"Surrogate", "\xED\xA0\x80", false},
    {"AboveHighest", "\xF4\x90\x80\x80", false},
    {"CutAtEnd", "a\xE2\x82", false},
    {"MissingContinuation", "\xE2\x28\xA1", false},
    {"InvalidLead", "\xFF", false},
};

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, Validates) { EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid); }

// The row name becomes the test name, so names must stay unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Utf8Text, Utf8Table, ::testing::ValuesIn(kUtf8Cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
