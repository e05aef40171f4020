/*
 * Table tests of three UTF-8 helpers. isValidUtf8 tells whether bytes are well-formed.
 * withReplacement replaces each ill-formed part with U+FFFD and must always give valid output.
 * consoleEcho turns client text into a console line: it escapes control characters as <U+XXXX> and
 * cuts after a character limit.
 */
#include "common/utf8_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

// U+FFFD, the replacement character, encoded in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::string replaced;  // what withReplacement gives
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

// A valid but truncated prefix costs one replacement, as in "TruncatedAtEnd". Bytes that can never
// form a valid sequence, such as overlong, surrogate, out-of-range or five-byte forms, cost one
// replacement each.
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
    // Whatever the input, the replaced text itself must pass the validity check.
    EXPECT_TRUE(isValidUtf8(replaced));
}

INSTANTIATE_TEST_SUITE_P(Table, Utf8Text, testing::ValuesIn(utf8Cases),
                         [](const testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// Client text for a console line, cut after 8 characters in these cases.
struct EchoCase {
    const char* name;
    std::string bytes;
    std::string echoed;
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

// C0 controls, DEL, C1 controls and the line and paragraph separators are escaped, but their
// neighbours are not. The limit counts characters, not bytes: nine two-byte characters keep eight
// and report all 18 input bytes. Each escape counts as one character, so eight escapes are shown
// before the cut.
const EchoCase echoCases[] = {
    {"PlainTextUnchanged", "caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
    {"Escape", "\x1B[2K", "<U+001B>[2K"},
    {"Nul", std::string("a\0b", 3), "a<U+0000>b"},
    {"LineBreaksAndTab", "\r\n\t", "<U+000D><U+000A><U+0009>"},
    {"UnitSeparatorIsTheLastC0", "\x1F ", "<U+001F> "},
    {"Delete", "\x7F", "<U+007F>"},
    {"FirstAndLastC1", "\xC2\x80\xC2\x9F", "<U+0080><U+009F>"},
    {"NoBreakSpaceIsNoControl", "\xC2\xA0", "\xC2\xA0"},
    {"LineAndParagraphSeparators", "\xE2\x80\xA8\xE2\x80\xA9", "<U+2028><U+2029>"},
    {"NeighboursOfTheSeparators", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
    {"FourByteCharacterKept", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"IllFormedReplaced", "a\xFF\xC2", "a" + kFffd + kFffd},
    {"EightCharactersWhole", "12345678", "12345678"},
    {"NineCut", "123456789", "12345678... (9 bytes in all)"},
    {"CutCountsCharactersNotBytes", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9",
     "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9... (18 bytes in all)"},
    {"CutAfterEscapes", "\x1B\x1B\x1B\x1B\x1B\x1B\x1B\x1B\x1B",
     "<U+001B><U+001B><U+001B><U+001B><U+001B><U+001B><U+001B><U+001B>... (9 bytes in all)"},
};

class ConsoleEcho : public testing::TestWithParam<EchoCase> {};

// The limit here is 8 characters.
TEST_P(ConsoleEcho, EscapesControlsAndCuts) { EXPECT_EQ(consoleEcho(GetParam().bytes, 8), GetParam().echoed); }

INSTANTIATE_TEST_SUITE_P(Table, ConsoleEcho, testing::ValuesIn(echoCases),
                         [](const testing::TestParamInfo<EchoCase>& info) { return std::string(info.param.name); });

}  // namespace
