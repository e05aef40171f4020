#include "board/board_handler.h"
#include "board/connector_state.h"
#include "fakes/fake_serial_port.h"
#include "fakes/run_awaitable.h"
#include "fakes/scripted_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint8_t oddParity(char c) {
    int ones = 0;
    for (int bit = 0; bit < 7; ++bit) {
        ones += (c >> bit) & 1;
    }
    return static_cast<std::uint8_t>((c & 0x7F) | (ones % 2 == 0 ? 0x80 : 0));
}

// Characters as a board sends them, without adding a check.
Bytes wire(const std::string& text) {
    Bytes bytes;
    for (const char c : text) {
        bytes.push_back(oddParity(c));
    }
    return bytes;
}

// A frame whose check digits are wrong.
Bytes badFrame(const std::string& text) {
    Bytes bytes = boardFrame(text);
    bytes.back() = oddParity(static_cast<char>((bytes.back() & 0x7F) == '0' ? '1' : '0'));
    return bytes;
}

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string twoHex(int value) {
    static const char digits[] = "0123456789ABCDEF";
    return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

class Receive : public testing::Test {
protected:
    Receive() {
        testing::internal::CaptureStdout();
        board = std::make_unique<BoardHandler>("/dev/ttyFAKE0", fakeOpener(port));
        testing::internal::GetCapturedStdout();
    }

    // One run of the receive state machine over `bytes`, as if they had just arrived.
    void run(const Bytes& bytes) {
        port->receive(bytes);
        runAwaitable(board->CommsHandler());
    }

    std::string stored() const { return std::string(board->RxBuffer.data(), static_cast<std::size_t>(board->RxPtr)); }

    bool eepromUntouched() const {
        return std::all_of(board->RxEeprom.begin(), board->RxEeprom.end(), [](int v) { return v == 0; });
    }

    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    std::unique_ptr<BoardHandler> board;
};

// The receive state after a few runs, none of them completing a frame that passes its check.
struct StateCase {
    const char* name;
    std::vector<Bytes> runs;
    int state;
    int ptr;
    int count;
    std::string stored;
};

class ReceiveState : public Receive, public testing::WithParamInterface<StateCase> {};

TEST_P(ReceiveState, EndsInTheExpectedState) {
    for (const Bytes& bytes : GetParam().runs) {
        run(bytes);
    }
    EXPECT_EQ(board->RxState, GetParam().state);
    EXPECT_EQ(board->RxPtr, GetParam().ptr);
    EXPECT_EQ(board->RxCount, GetParam().count);
    EXPECT_EQ(stored(), GetParam().stored);
    EXPECT_TRUE(port->incoming.empty());
    EXPECT_TRUE(eepromUntouched());
}

const std::string kSquares = "RNBKQBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbkqbnr";

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveState,
    testing::Values(
        StateCase{"NothingWaiting", {{}}, 0, 0, 0, ""},
        // Characters before any frame are stored all the same.
        StateCase{"StrayBeforeAnyFrame", {wire("1z1")}, 0, 3, 0, "1z1"},
        StateCase{"PartialStatus", {wire("s.rR")}, 3, 4, 65, "s.rR"},
        StateCase{"VersionWithBadCheck", {badFrame("v0210")}, 3, 7, 5, "v021070"},
        // Bit 7 is a parity bit and nothing else: 0xF6 is "v".
        StateCase{"ParityBitStripped", {Bytes{0xF6}}, 3, 1, 5, "v"},
        StateCase{"ParityBitStrippedEvenIfWrong", {Bytes{0x73, 0xAE}}, 3, 2, 65, "s."},
        StateCase{"RInsideAFrameIsData", {wire("s"), wire("r")}, 3, 2, 65, "sr"},
        StateCase{"RStartsAFrameWhenIdle", {wire("r")}, 3, 1, 5, "r"},
        // After a failed frame the state is still 3, so an "r" reply is stored behind it.
        StateCase{
            "RAfterAFailedFrameIsStoredBehind", {badFrame("w0203"), boardFrame("r0A0B")}, 3, 14, 5, "w020370r0A0B71"},
        StateCase{"IRestartsAStatusFrame", {wire("s..r."), wire("i")}, 3, 1, 128, "i"},
        StateCase{"VRestartsAStatusFrame", {wire("s..r.v")}, 3, 1, 5, "v"},
        StateCase{"SRestartsAVersionFrame", {wire("v02s")}, 3, 1, 65, "s"},
        StateCase{"WRestartsAStatusFrame", {wire("s..r.w0")}, 3, 2, 5, "w0"},
        StateCase{"IRestartsAnInformationFrame", {wire("i00abi")}, 3, 1, 128, "i"},
        // The information text ends at its terminator, which is stored as its last character.
        StateCase{"InformationEndsAtCR", {wire("i00zr44\r")}, 3, 8, 8, "i00zr44\r"},
        StateCase{"InformationEndsAtLF", {wire("i00zr44\n")}, 3, 8, 8, "i00zr44\n"},
        StateCase{"InformationEndsAtLFSplit", {wire("i00z"), wire("r44\n")}, 3, 8, 8, "i00zr44\n"},
        StateCase{"CRInAStatusFrameIsData", {wire("s.\r.")}, 3, 4, 65, "s.\r."},
        // A start letter inside an information text cuts it there.
        StateCase{"InformationCutByS", {wire("i00as")}, 3, 1, 65, "s"},
        StateCase{"InformationCutByV", {wire("i00abv")}, 3, 1, 5, "v"},
        StateCase{"InformationCutByW", {wire("i00w")}, 3, 1, 5, "w"},
        StateCase{"RInsideInformationIsText", {wire("i00r")}, 3, 4, 128, "i00r"},
        // Line noise reaching the buffer's end: the buffer starts over with the next character.
        StateCase{"NoiseOverflowStartsOver", {wire(std::string(128, '1')), wire("1")}, 0, 1, 0, "1"},
        StateCase{"NoiseOverflowInOneRun", {wire(std::string(131, '1'))}, 0, 3, 0, "111"},
        StateCase{"FailedFrameOverflowStartsOver",
                  {badFrame("v0210") + wire(std::string(121, '1')), wire("12")},
                  0,
                  2,
                  5,
                  "12"},
        StateCase{"InformationWithoutTerminatorStartsOver",
                  {wire("i00" + std::string(125, 'a')), wire("1")},
                  0,
                  1,
                  128,
                  "1"}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(Receive, WholeFrameIsHandledAndTheReceiverGoesIdle) {
    run(boardFrame("w0203"));
    EXPECT_EQ(board->RxEeprom[2], 3);
    EXPECT_EQ(board->RxAddr, 2);
    EXPECT_EQ(board->RxState, 0);
    EXPECT_EQ(board->RxPtr, 0);
    EXPECT_EQ(board->RxCount, 5);
    EXPECT_EQ(port->readCalls, 7);  // one read per byte
}

TEST_F(Receive, FrameSplitOverTwoRunsIsHandledInTheSecond) {
    const Bytes frame = boardFrame("r0409");
    run(Bytes(frame.begin(), frame.begin() + 4));
    EXPECT_EQ(board->RxAddr, -1);
    EXPECT_EQ(board->RxState, 3);
    EXPECT_EQ(board->RxPtr, 4);
    run(Bytes(frame.begin() + 4, frame.end()));
    EXPECT_EQ(board->RxAddr, 4);
    EXPECT_EQ(board->RxEeprom[4], 9);
    EXPECT_EQ(board->RxPtr, 0);
}

TEST_F(Receive, FramesFollowingEachOtherInOneRunAreAllHandled) {
    run(boardFrame("w0201") + wire("x") + boardFrame("r0302") + boardFrame("s" + kSquares) + boardFrame("w0403"));
    EXPECT_EQ(board->RxEeprom[2], 1);
    EXPECT_EQ(board->RxEeprom[3], 2);
    EXPECT_EQ(board->RxEeprom[4], 3);
    EXPECT_EQ(board->getFEN(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
    EXPECT_EQ(board->RxState, 0);
    EXPECT_EQ(board->RxPtr, 0);
}

TEST_F(Receive, StatusFrameFullOfRooksIsReceivedWhole) {
    const std::string squares = std::string(32, 'r') + std::string(32, 'R');
    run(boardFrame("s" + squares));
    EXPECT_EQ(board->getFEN(), "RRRRRRRR/RRRRRRRR/RRRRRRRR/RRRRRRRR/rrrrrrrr/rrrrrrrr/rrrrrrrr/rrrrrrrr");
    EXPECT_EQ(board->RxPtr, 0);
}

TEST_F(Receive, AfterAFailedCheckEveryFurtherCharacterIsCheckedOnTheLongerBuffer) {
    run(badFrame("w0203"));
    ASSERT_EQ(board->RxPtr, 7);
    for (const char c : std::string("1z1")) {
        run(wire(std::string(1, c)));
        int parity = 0;
        for (int i = 0; i <= board->RxPtr - 3; ++i) {
            parity ^= board->RxBuffer[static_cast<std::size_t>(i)];
        }
        EXPECT_EQ(board->RxParity, parity) << "after " << c;
        EXPECT_EQ(board->RxCheck, HexValue(board->RxBuffer[static_cast<std::size_t>(board->RxPtr - 2)]) * 16 +
                                      HexValue(board->RxBuffer[static_cast<std::size_t>(board->RxPtr - 1)]));
    }
    EXPECT_EQ(board->RxPtr, 10);
    EXPECT_EQ(board->RxState, 3);
    EXPECT_TRUE(eepromUntouched());
}

TEST_F(Receive, ALongerBufferWhoseCheckPassesIsActedOnByItsFirstLetter) {
    const Bytes failed = badFrame("w0203");
    run(failed);
    std::string covered;
    for (const std::uint8_t byte : failed) {
        covered += static_cast<char>(byte & 0x7F);
    }
    int check = 0;
    for (const char c : covered) {
        check ^= c;
    }
    run(wire(twoHex(check)));
    EXPECT_EQ(board->RxEeprom[2], 3);
    EXPECT_EQ(board->RxPtr, 0);
    EXPECT_EQ(board->RxState, 0);
}

TEST_F(Receive, NewFrameAfterAFailedOneIsCheckedOnItsOwn) {
    run(badFrame("s" + std::string(64, '.')));
    run(boardFrame("s" + kSquares));
    EXPECT_EQ(board->getFEN(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
    EXPECT_EQ(board->RxPtr, 0);
}

TEST_F(Receive, OverflowNeitherEndsTheTaskNorWritesPastTheBufferNorPrints) {
    const std::array<int, 64> boardBefore = board->RxBoard;
    testing::internal::CaptureStdout();
    // A failed frame and noise fill the buffer; the "r" reply after them then opens a frame of its
    // own, since the buffer starts over idle.
    EXPECT_NO_THROW(run(badFrame("v0210") + wire(std::string(121, '1'))));
    EXPECT_EQ(board->RxPtr, 128);
    EXPECT_EQ(board->RxState, 3);
    EXPECT_NO_THROW(run(boardFrame("r0305") + wire(std::string(200, '1')) + boardFrame("w0407")));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(board->RxAddr, 4);
    EXPECT_EQ(board->RxEeprom[3], 5);
    EXPECT_EQ(board->RxEeprom[4], 7);
    EXPECT_EQ(board->RxPtr, 0);
    // The fields around the buffer are untouched.
    for (std::size_t i = 0; i < board->RxEeprom.size(); ++i) {
        if (i != 3 && i != 4) {
            EXPECT_EQ(board->RxEeprom[i], 0) << "entry " << i;
        }
    }
    EXPECT_EQ(board->RxBoard, boardBefore);
}

TEST_F(Receive, FailedReadsAreTakenAsNulCharacters) {
    port->receive(Bytes{0x56, 0x57, 0x58});
    port->failReads = true;
    runAwaitable(board->CommsHandler());
    EXPECT_EQ(port->readCalls, 3);
    EXPECT_EQ(stored(), std::string(3, '\0'));
    EXPECT_EQ(board->RxState, 0);
}

TEST_F(Receive, FailingWaitingCountEndsTheRun) {
    port->failWaiting = true;
    EXPECT_THROW(runAwaitable(board->CommsHandler()), SerialError);
}

TEST(ReceiveWithoutPort, RunFails) {
    testing::internal::CaptureStdout();
    BoardHandler board("/dev/ttyGONE",
                       [](const std::string&) -> std::unique_ptr<SerialPort> { throw SerialError("open failed"); });
    testing::internal::GetCapturedStdout();
    EXPECT_THROW(runAwaitable(board.CommsHandler()), std::exception);
}

// The "v" reply of an old board runs the stored-settings exchange, which drives the receive state
// machine again from inside the outer run. The outer run then still reads the rest of its own
// count, and a read that finds nothing feeds a NUL.
TEST_F(Receive, NestedRunsShareTheStateAndTheOuterRunReadsItsWholeCount) {
    options = nlohmann::ordered_json{{"Sliding", 3}, {"FrontPanel", 1}, {"Brightness", 3}};
    ScriptedBoard scripted(port);
    scripted.version = 0x010F;
    testing::internal::CaptureStdout();
    // Two stray bytes wait behind the version reply.
    run(boardFrame("v010F") + wire("12"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(board->Hardware, "QD");
    ASSERT_FALSE(scripted.commandsOf('R').empty());
    EXPECT_EQ(scripted.commands.back(), "S");
    // The nested runs took the two bytes; the outer run's last two reads found nothing.
    EXPECT_TRUE(port->incoming.empty());
    EXPECT_EQ(stored(), std::string(2, '\0'));
    EXPECT_EQ(board->RxState, 0);
}

}  // namespace
