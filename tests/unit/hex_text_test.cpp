/*
 * Pins down the hex text helpers used for board frames and console output. HexValue maps a
 * character to its digit value, giving 0 for anything above "9" that is no hex digit and the code
 * minus '0' for anything below "0". HexStr folds digit values left to right, multiplying by 16 at
 * each step. HexByte turns a value into exactly two upper-case characters. consoleHex prints a
 * signed value in lower case with the sign before "0x".
 */
#include "board/board_handler.h"
#include "board/console_hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct HexValueCase {
    char c;
    int value;
};

class HexValueTest : public testing::TestWithParam<HexValueCase> {};

// Below "0", the value is the character code minus 48: ' ' (32) gives -16, '\n' (10) gives -38 and
// '\0' gives -48.
TEST_P(HexValueTest, GivesTheDigitValue) {
    // The character is printed as its code because several cases are control characters or bytes
    // above 0x7F.
    EXPECT_EQ(HexValue(GetParam().c), GetParam().value) << "code " << static_cast<int>(GetParam().c);
}

INSTANTIATE_TEST_SUITE_P(Digits, HexValueTest,
                         testing::Values(HexValueCase{'0', 0}, HexValueCase{'9', 9}, HexValueCase{'A', 10},
                                         HexValueCase{'a', 10}, HexValueCase{'F', 15}, HexValueCase{'f', 15},
                                         HexValueCase{'c', 12}));

// Everything that is no hex digit: between "9" and "A", above "F", lower-case g-z.
INSTANTIATE_TEST_SUITE_P(NoDigitGivesZero, HexValueTest,
                         testing::Values(HexValueCase{':', 0}, HexValueCase{'@', 0}, HexValueCase{'G', 0},
                                         HexValueCase{'g', 0}, HexValueCase{'z', 0}, HexValueCase{'Z', 0},
                                         HexValueCase{'~', 0}, HexValueCase{'\x7f', 0},
                                         // A byte with bit 7 set lies above "9" too, not below "0".
                                         HexValueCase{static_cast<char>(0xB5), 0},
                                         HexValueCase{static_cast<char>(0xFF), 0}));

// Below "0" the value goes negative, without a lower bound: a check digit like this fails its frame.
INSTANTIATE_TEST_SUITE_P(BelowZeroIsNegative, HexValueTest,
                         testing::Values(HexValueCase{'/', -1}, HexValueCase{' ', -16}, HexValueCase{'\r', -35},
                                         HexValueCase{'\n', -38}, HexValueCase{'\0', -48}));

struct HexStrCase {
    std::string text;
    // The field is wide enough to hold "FFFFFFFF" as 4294967295.
    std::int64_t value;
};

class HexStrTest : public testing::TestWithParam<HexStrCase> {};

TEST_P(HexStrTest, GivesTheValueOfTheDigits) {
    // Each digit multiplies the running total by 16 before it is added: "1/" is 1*16 + (-1) = 15,
    // "/0" is -1*16 + 0 = -16, and "G1" is 0*16 + 1 = 1.
    EXPECT_EQ(HexStr(GetParam().text), GetParam().value) << "text \"" << GetParam().text << "\"";
}

INSTANTIATE_TEST_SUITE_P(Texts, HexStrTest,
                         testing::Values(HexStrCase{"", 0}, HexStrCase{"1A", 26}, HexStrCase{"ff", 255},
                                         HexStrCase{"0200", 512}, HexStrCase{"00", 0}, HexStrCase{"7", 7},
                                         HexStrCase{"FFFFFFFF", 0xFFFFFFFF},
                                         // Digits that are no hex digits count as 0 ...
                                         HexStrCase{"G1", 1},
                                         // ... and a negative one enters the sum like any other.
                                         HexStrCase{"1/", 15}, HexStrCase{"\n", -38}, HexStrCase{"/0", -16}));

struct HexByteCase {
    std::int64_t value;
    std::string text;
};

class HexByteTest : public testing::TestWithParam<HexByteCase> {};

TEST_P(HexByteTest, GivesTwoCharacters) {
    // For 511 (0x1FF), the first two digits "1F" come out. For -200, the magnitude 0xC8 gives "X"
    // followed by its first digit "C", and -16 gives "X1" because 0x10 starts with 1.
    EXPECT_EQ(HexByte(GetParam().value), GetParam().text) << "value " << GetParam().value;
}

// Values below 16 are padded with a leading "0", so 10 becomes "0A".
INSTANTIATE_TEST_SUITE_P(Bytes, HexByteTest,
                         testing::Values(HexByteCase{0, "00"}, HexByteCase{10, "0A"}, HexByteCase{15, "0F"},
                                         HexByteCase{16, "10"}, HexByteCase{127, "7F"}, HexByteCase{171, "AB"},
                                         HexByteCase{255, "FF"}));

// Above 255: the first two digits of the value's hex form.
INSTANTIATE_TEST_SUITE_P(AboveAByte, HexByteTest,
                         testing::Values(HexByteCase{256, "10"}, HexByteCase{511, "1F"}, HexByteCase{0xFFF, "FF"},
                                         HexByteCase{0xABC, "AB"}, HexByteCase{0x12345, "12"},
                                         HexByteCase{std::numeric_limits<std::int64_t>::max(), "7F"}));

// Negative: "X" and the first hex digit of the magnitude.
INSTANTIATE_TEST_SUITE_P(Negative, HexByteTest,
                         testing::Values(HexByteCase{-1, "X1"}, HexByteCase{-15, "XF"}, HexByteCase{-16, "X1"},
                                         HexByteCase{-200, "XC"},
                                         HexByteCase{std::numeric_limits<std::int64_t>::min(), "X8"}));

TEST(HexByte, TakesTrueAndFalseAsOneAndZero) {
    // bool converts to the integer 1 or 0 before formatting.
    EXPECT_EQ(HexByte(true), "01");
    EXPECT_EQ(HexByte(false), "00");
}

TEST(HexByte, RoundTripsThroughHexStrForEveryByte) {
    // Each of the 256 byte values must come back from HexStr unchanged, written as exactly two
    // characters.
    for (int value = 0; value <= 255; ++value) {
        const std::string text = HexByte(value);
        ASSERT_EQ(text.size(), 2u);
        EXPECT_EQ(HexStr(text), value) << text;
        // The wire carries upper-case digits only.
        for (const char c : text) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
        }
    }
}

struct ConsoleHexCase {
    std::int64_t value;
    const char* text;
};

class ConsoleHexTest : public testing::TestWithParam<ConsoleHexCase> {};

// Magnitudes are printed in full, even for the minimum int64, whose magnitude exceeds the int64
// maximum.
TEST_P(ConsoleHexTest, WritesTheSignBeforeTheMagnitude) { EXPECT_EQ(consoleHex(GetParam().value), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(
    Values, ConsoleHexTest,
    testing::Values(ConsoleHexCase{0, "0x0"}, ConsoleHexCase{0xe5, "0xe5"}, ConsoleHexCase{0x1AF, "0x1af"},
                    ConsoleHexCase{-1, "-0x1"}, ConsoleHexCase{-16, "-0x10"}, ConsoleHexCase{-0x1000, "-0x1000"},
                    ConsoleHexCase{std::numeric_limits<std::int32_t>::min(), "-0x80000000"},
                    ConsoleHexCase{std::numeric_limits<std::int64_t>::min(), "-0x8000000000000000"},
                    ConsoleHexCase{std::numeric_limits<std::int64_t>::max(), "0x7fffffffffffffff"}));

}  // namespace
