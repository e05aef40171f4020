#include "board/board_handler.h"
#include "fakes/fake_serial_port.h"
#include "fakes/run_awaitable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string checkDigits(const std::string& text) {
    int check = 0;
    for (const char c : text) {
        check ^= c;
    }
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(check >> 4) & 0xF], digits[check & 0xF]};
}

// Reply order of the squares: h1 to a1, h2 to a2, ..., h8 to a8.
const std::string kStartSquares = "RNBKQBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbkqbnr";
const std::string kEmptySquares(64, '.');

class Replies : public testing::Test {
protected:
    Replies() {
        testing::internal::CaptureStdout();
        board = std::make_unique<BoardHandler>("/dev/ttyFAKE0", fakeOpener(port));
        testing::internal::GetCapturedStdout();
    }

    // Puts `text` into the receive buffer as the state machine leaves a frame there, and checks it.
    void handle(const std::string& text) {
        std::copy(text.begin(), text.end(), board->RxBuffer.begin());
        board->RxPtr = static_cast<int>(text.size());
        board->RxState = 3;
        runAwaitable(board->BufferHandler());
    }

    // A frame with its correct check digits.
    void handleFrame(const std::string& text) { handle(text + checkDigits(text)); }

    bool passed() const { return board->RxState == 0 && board->RxPtr == 0; }

    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    std::unique_ptr<BoardHandler> board;
};

struct CheckCase {
    const char* name;
    std::string frame;
    bool passes;
    int parity;
    int check;
};

class Check : public Replies, public testing::WithParamInterface<CheckCase> {};

// "x" is no reply letter: a frame that passes gets only the reset.
TEST_P(Check, PassesOnlyWhenTheDigitsMatchTheXorOfTheCoveredCharacters) {
    board->RxCount = 5;
    handle(GetParam().frame);
    EXPECT_EQ(passed(), GetParam().passes);
    EXPECT_EQ(board->RxParity, GetParam().parity);
    EXPECT_EQ(board->RxCheck, GetParam().check);
    EXPECT_EQ(board->RxCount, 5);
    if (!GetParam().passes) {
        EXPECT_EQ(board->RxState, 3);
        EXPECT_EQ(board->RxPtr, static_cast<int>(GetParam().frame.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Check,
    testing::Values(
        CheckCase{"UpperCaseDigits", "xD3C", true, 0x3C, 0x3C}, CheckCase{"LowerCaseDigits", "xD3c", true, 0x3C, 0x3C},
        CheckCase{"LetterOnly", "x78", true, 0x78, 0x78}, CheckCase{"Mismatch", "xD3D", false, 0x3C, 0x3D},
        // A first check digit below "0" gives a negative check, which matches nothing.
        CheckCase{"FirstDigitLF", "x\n0", false, 0x78, -38}, CheckCase{"FirstDigitCR", "x\r0", false, 0x78, -35},
        CheckCase{"FirstDigitNUL",
                  std::string("x\0"
                              "0",
                              3),
                  false, 0x78, -48},
        CheckCase{"FirstDigitSlash", "x/F", false, 0x78, -1},
        // Checks over a few covered characters.
        CheckCase{"Longer", "x123" + checkDigits("x123"), true, 0x78 ^ 0x31 ^ 0x32 ^ 0x33, 0x78 ^ 0x31 ^ 0x32 ^ 0x33},
        CheckCase{"DigitsThatAreNoHexCountAsZero", "x" + std::string(1, 'x') + "G0", true, 0, 0}),
    [](const testing::TestParamInfo<CheckCase>& info) { return std::string(info.param.name); });

TEST_F(Replies, OneOrTwoCharactersChangeNothing) {
    for (const std::string text : {"x", "s7", "\n\n"}) {
        board->RxParity = 77;
        board->RxCheck = 88;
        handle(text);
        EXPECT_EQ(board->RxParity, 77) << text;
        EXPECT_EQ(board->RxCheck, 88) << text;
        EXPECT_EQ(board->RxPtr, static_cast<int>(text.size()));
        EXPECT_EQ(board->RxState, 3);
    }
}

TEST_F(Replies, StartingPosition) {
    handleFrame("s" + kStartSquares);
    EXPECT_TRUE(passed());
    EXPECT_EQ(board->getFEN(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
    EXPECT_EQ(board->RxBoard[0], 4);    // h1 white rook
    EXPECT_EQ(board->RxBoard[3], 6);    // e1 white king
    EXPECT_EQ(board->RxBoard[60], 11);  // d8 black queen
    EXPECT_TRUE(board->Changed);
    EXPECT_EQ(board->Initial, 1);
    EXPECT_TRUE(board->LedsChanged);
}

TEST_F(Replies, FirstEmptyStatusRaisesInitialAndLedsButNoChange) {
    handleFrame("s" + kEmptySquares);
    EXPECT_TRUE(passed());
    EXPECT_FALSE(board->Changed);
    EXPECT_EQ(board->Initial, 1);
    EXPECT_TRUE(board->LedsChanged);
    EXPECT_EQ(board->getFEN(), "8/8/8/8/8/8/8/8");

    // The main loop takes the LED flag; later status replies leave both alone.
    board->LedsChanged = false;
    handleFrame("s" + kStartSquares);
    EXPECT_TRUE(board->Changed);
    EXPECT_EQ(board->Initial, 1);
    EXPECT_FALSE(board->LedsChanged);
}

TEST_F(Replies, FailedStatusChangesNothingAndDoesNotCountAsFirst) {
    std::string frame = "s" + kStartSquares + checkDigits("s" + kStartSquares);
    frame.back() = frame.back() == '0' ? '1' : '0';
    handle(frame);
    EXPECT_FALSE(passed());
    EXPECT_EQ(board->getFEN(), "8/8/8/8/8/8/8/8");
    EXPECT_FALSE(board->Changed);
    EXPECT_EQ(board->Initial, 0);
    EXPECT_FALSE(board->LedsChanged);
}

TEST_F(Replies, QuestionMarkSquares) {
    std::string squares = kEmptySquares;
    squares[63] = '?';  // a8
    squares[0] = '?';   // h1
    handleFrame("s" + squares);
    EXPECT_EQ(board->RxBoard[63], 13);
    EXPECT_EQ(board->RxBoard[0], 13);
    EXPECT_EQ(board->getFEN(), "?7/8/8/8/8/8/8/7?");
    EXPECT_TRUE(board->Changed);
}

TEST_F(Replies, UnknownSquareCharacterEmptiesTheSquareWithoutCountingAChange) {
    std::string squares = kEmptySquares;
    squares[3] = 'K';
    handleFrame("s" + squares);
    board->Changed = false;

    squares[3] = 'x';  // not a piece code
    handleFrame("s" + squares);
    EXPECT_TRUE(passed());
    EXPECT_EQ(board->RxBoard[3], 0);
    EXPECT_FALSE(board->Changed);
    EXPECT_EQ(board->getFEN(), "8/8/8/8/8/8/8/8");
}

TEST_F(Replies, UnknownSquareBesideARealChangeStillRaisesChanged) {
    handleFrame("s" + kStartSquares);
    board->Changed = false;
    std::string squares = kStartSquares;
    squares[3] = 'k';  // lower-case: another piece, case matters
    squares[4] = '*';
    handleFrame("s" + squares);
    EXPECT_EQ(board->RxBoard[3], 12);
    EXPECT_EQ(board->RxBoard[4], 0);
    EXPECT_TRUE(board->Changed);
}

TEST_F(Replies, ChangedFollowsThePosition) {
    handleFrame("s" + kStartSquares);
    board->Changed = false;

    // The same position again: nothing changes.
    handleFrame("s" + kStartSquares);
    EXPECT_FALSE(board->Changed);

    // e2-e4 (two squares) and a lifted g1 knight: three changes, one flag.
    std::string squares = kStartSquares;
    squares[11] = '.';
    squares[27] = 'P';
    squares[1] = '.';
    handleFrame("s" + squares);
    EXPECT_TRUE(board->Changed);
    EXPECT_EQ(board->getFEN(), "rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKB1R");

    // The flag is the main loop's to lower: an unchanged reply does not clear it.
    handleFrame("s" + squares);
    EXPECT_TRUE(board->Changed);
}

TEST_F(Replies, EveryPieceCodeIsRead) {
    std::string squares = kEmptySquares;
    const std::string codes = "PNBRQKpnbrqk?";
    std::copy(codes.begin(), codes.end(), squares.begin());
    handleFrame("s" + squares);
    for (int i = 0; i < 13; ++i) {
        EXPECT_EQ(board->RxBoard[static_cast<std::size_t>(i)], i + 1) << "square " << i;
    }
}

struct SettingCase {
    std::string frame;  // without check digits
    int addr;
    int value;
};

class StoredSetting : public Replies, public testing::WithParamInterface<SettingCase> {};

TEST_P(StoredSetting, RecordsAddressAndValue) {
    handleFrame(GetParam().frame);
    EXPECT_TRUE(passed());
    EXPECT_EQ(board->RxAddr, GetParam().addr);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(board->RxEeprom[static_cast<std::size_t>(i)], i == GetParam().addr ? GetParam().value : 0)
            << "entry " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Replies, StoredSetting,
                         testing::Values(SettingCase{"r0203", 2, 3}, SettingCase{"w0203", 2, 3},
                                         SettingCase{"r00FF", 0, 255}, SettingCase{"w0F80", 15, 128},
                                         SettingCase{"r0a1f", 10, 31}, SettingCase{"w04G7", 4, 7}));

// An address beyond the 16 stored settings, or a negative one from a digit below "0", names
// nothing: the address is recorded, nothing is stored, and the receiver goes on.
class OutOfRangeSetting : public Replies, public testing::WithParamInterface<SettingCase> {};

TEST_P(OutOfRangeSetting, IsRecordedButStoresNothing) {
    const std::array<char, 128> before = board->RxBuffer;
    EXPECT_NO_THROW(handleFrame(GetParam().frame));
    EXPECT_TRUE(passed());
    EXPECT_EQ(board->RxAddr, GetParam().addr);
    EXPECT_TRUE(std::all_of(board->RxEeprom.begin(), board->RxEeprom.end(), [](int v) { return v == 0; }));
    // Nothing beyond the frame's own characters was written into the buffer in front of RxEeprom.
    EXPECT_TRUE(std::equal(before.begin() + 8, before.end(), board->RxBuffer.begin() + 8));
    EXPECT_EQ(board->RxBoard, (std::array<int, 64>{}));
}

INSTANTIATE_TEST_SUITE_P(Replies, OutOfRangeSetting,
                         testing::Values(SettingCase{"r1F03", 31, 0}, SettingCase{"w1003", 16, 0},
                                         SettingCase{"rFF03", 255, 0}, SettingCase{"r/103", -15, 0},
                                         SettingCase{"w 003", -256, 0}, SettingCase{"r\n003", -608, 0}));

TEST_F(Replies, BoardGoesOnAfterAnOutOfRangeSetting) {
    port->receive(boardFrame("r1F03"));
    port->receive(boardFrame("w0203"));
    EXPECT_NO_THROW(runAwaitable(board->CommsHandler()));
    EXPECT_EQ(board->RxAddr, 2);
    EXPECT_EQ(board->RxEeprom[2], 3);
    EXPECT_EQ(board->RxPtr, 0);
}

TEST_F(Replies, PassingFrameWithAnotherLetterGetsOnlyTheReset) {
    const std::array<int, 64> squares = board->RxBoard;
    handleFrame("S" + kStartSquares);  // upper case: no reply letter
    EXPECT_TRUE(passed());
    EXPECT_EQ(board->RxBoard, squares);
    EXPECT_EQ(board->Initial, 0);
    EXPECT_EQ(board->RxAddr, -1);
}

}  // namespace
