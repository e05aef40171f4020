#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string replaced;  // what withReplacement gives
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

const Utf8Case utf8Cases[] = {
    {"Ascii", "{\"a\":1}", true, "{\"a\":1}"},
    {"TwoByte", "\xC3\xA9", true, "\xC3\xA9"},
    {"ThreeByte", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"FourByte", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"LastCodePoint", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"ByteOrderMarkIsValid", "\xEF\xBB\xBF", true, "\xEF\xBB\xBF"},
    {"NulKept", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"Latin1Byte", "K\xF6nig", false, "K" + kFffd + "nig"},
    {"LoneContinuation", "a\x80z", false, "a" + kFffd + "z"},
    {"TruncatedAtEnd", "ab\xE2\x82", false, "ab" + kFffd},
    // A truncated sequence is one maximal subpart: one replacement, and the next byte is kept.
    {"TruncatedBeforeAscii", "\xF0\x9F\x98z", false, kFffd + "z"},
    {"OverlongSlash", "\xC0\xAF", false, kFffd + kFffd},
    {"OverlongThreeByte", "\xE0\x80\xAF", false, kFffd + kFffd + kFffd},
    {"Surrogate", "\xED\xA0\x80", false, kFffd + kFffd + kFffd},
    {"BeyondLastCodePoint", "\xF4\x90\x80\x80", false, kFffd + kFffd + kFffd + kFffd},
    {"FiveByteLead", "\xF8\x88\x80\x80\x80", false, kFffd + kFffd + kFffd + kFffd + kFffd},
    {"ByteFF", "\xFF", false, kFffd},
};

class Utf8Text : public testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Text, TellsWellFormedText) { EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid); }

TEST_P(Utf8Text, ReplacesEachIllFormedSubpart) {
    const std::string replaced = withReplacement(GetParam().bytes);
    EXPECT_EQ(replaced, GetParam().replaced);
    EXPECT_TRUE(isValidUtf8(replaced));
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Text, testing::ValuesIn(utf8Cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
