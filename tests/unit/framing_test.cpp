/*
 * Exercises BoardHandler's serial framing against a fake port that records each write call and
 * serves queued reads. CommsTxByte sends a 7-bit character, setting bit 7 whenever that makes the
 * count of one bits odd, and folds the sent byte into txParity. CommsTxCmd sends the letter, its
 * data and two upper-case hex check digits, one write per byte. The check digits are the XOR of
 * the 7-bit characters. A frame restarts txParity and goes on past failed writes. CommsRxChar
 * reads one raw byte per call and gives 0 when nothing arrives or the read fails.
 */
#include "board/board_handler.h"
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

class Framing : public testing::Test {
protected:
    Framing() {
        // The constructor's console output is captured and dropped. The port state is shared with
        // the fake opener, so tests can inspect every write and queue reads.
        testing::internal::CaptureStdout();
        board = std::make_unique<BoardHandler>("/dev/ttyFAKE0", fakeOpener(port));
        testing::internal::GetCapturedStdout();
    }

    // The 7-bit characters written, parity bits removed.
    std::string writtenText() const {
        std::string text;
        for (const std::uint8_t byte : port->written()) {
            text += static_cast<char>(byte & 0x7F);
        }
        return text;
    }

    // Every write call must carry exactly one byte.
    void expectOneBytePerWrite() const {
        for (std::size_t i = 0; i < port->writes.size(); ++i) {
            EXPECT_EQ(port->writes[i].size(), 1u) << "write call " << i;
        }
    }

    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    std::unique_ptr<BoardHandler> board;
};

TEST_F(Framing, TxByteSetsOddParityInBitSeven) {
    board->CommsTxByte('0');
    board->CommsTxByte('I');
    board->CommsTxByte('V');
    // '0' is 0x30 with two one bits, so bit 7 is set, giving 0xB0. 'I' is 0x49 with three one
    // bits, so it goes out unchanged. 'V' is 0x56 with four one bits, giving 0xD6.
    EXPECT_EQ(port->written(), (Bytes{0xB0, 0x49, 0xD6}));
    expectOneBytePerWrite();
}

TEST_F(Framing, TxByteGivesEveryCharacterAnOddNumberOfOnes) {
    int parity = 0;
    for (int code = 0; code < 128; ++code) {
        board->CommsTxByte(static_cast<char>(code));
        const std::uint8_t sent = port->written().back();
        EXPECT_EQ(sent & 0x7F, code);
        EXPECT_EQ(std::popcount(sent) % 2, 1) << "code " << code;
        // Across separate CommsTxByte calls, txParity keeps accumulating the XOR of every byte
        // sent, parity bits included.
        parity ^= sent;
        EXPECT_EQ(board->txParity, parity) << "code " << code;
    }
    EXPECT_EQ(port->writes.size(), 128u);
    expectOneBytePerWrite();
}

TEST_F(Framing, WorkedExampleBytesOfTheVersionAndInformationRequests) {
    board->CommsTxCmd('V', "");
    // The text is "V56" because 'V' alone XORs to 0x56. '5' (0x35) and '6' (0x36) each have four
    // one bits, so both get bit 7.
    EXPECT_EQ(port->written(), (Bytes{0xD6, 0xB5, 0xB6}));
    port->writes.clear();
    board->CommsTxCmd('I', "00");
    // 'I' XOR '0' XOR '0' is 0x49, so the check is "49". '4' is 0x34 with three one bits and stays
    // as it is; '9' is 0x39 with four and becomes 0xB9.
    EXPECT_EQ(port->written(), (Bytes{0x49, 0xB0, 0xB0, 0x34, 0xB9}));
    expectOneBytePerWrite();
}

struct FrameCase {
    char letter;
    std::string data;
    std::string text;  // the frame's characters without their parity bits
};

class CommandFrame : public Framing, public testing::WithParamInterface<FrameCase> {};

TEST_P(CommandFrame, WritesLetterDataAndCheckOneByteAtATime) {
    board->txParity = 0x5A;  // left over from an earlier frame: the frame starts afresh
    board->CommsTxCmd(GetParam().letter, GetParam().data);
    EXPECT_EQ(writtenText(), GetParam().text);
    EXPECT_EQ(port->writes.size(), GetParam().text.size());
    expectOneBytePerWrite();
    // Every byte odd; txParity ends as the XOR of every byte of the frame, check digits included.
    int all = 0;
    for (const std::uint8_t byte : port->written()) {
        EXPECT_EQ(std::popcount(byte) % 2, 1);
        all ^= byte;
    }
    // The 0x5A set before the call is gone, so CommsTxCmd starts txParity from zero for each
    // frame.
    EXPECT_EQ(board->txParity, all);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandFrame,
                         testing::Values(FrameCase{'V', "", "V56"}, FrameCase{'S', "", "S53"},
                                         FrameCase{'I', "00", "I0049"}, FrameCase{'R', "00", "R0052"},
                                         FrameCase{'R', "01", "R0153"}, FrameCase{'R', "02", "R0250"},
                                         FrameCase{'R', "03", "R0351"}, FrameCase{'R', "04", "R0456"},
                                         FrameCase{'W', "0205", "W020550"},
                                         // A check below 16 keeps its leading "0": "V" XOR "W" = 0x01.
                                         FrameCase{'V', "W", "VW01"}, FrameCase{'A', "A", "AA00"}));

TEST_F(Framing, LedFrameIs167SingleByteWritesWithTheCheckOfItsText) {
    std::string data = "32";
    for (int i = 0; i < 81; ++i) {
        data += HexByte(i == 40 ? 511 : 255 * (i % 2));
    }
    board->CommsTxCmd('L', data);
    // 1 letter + 2 digits of "32" + 81 entries of 2 digits each = 165 characters, plus 2 check
    // digits = 167 writes.
    EXPECT_EQ(port->writes.size(), 167u);
    expectOneBytePerWrite();
    const std::string text = writtenText();
    EXPECT_EQ(text.substr(0, 165), "L" + data);
    // Entry 40 begins after the letter, the two digits of "32" and 40 earlier entries: 1 + 2 + 80
    // = 83.
    EXPECT_EQ(text.substr(3 + 2 * 40, 2), "1F");  // 511 enters as its first two digits
    // The check is taken over the 7-bit characters, so it matches the written text once the parity
    // bits are removed.
    int check = 0;
    for (const char c : "L" + data) {
        check ^= c;
    }
    EXPECT_EQ(text.substr(165), HexByte(check));
}

TEST_F(Framing, FailingWritesAreIgnoredAndStillCountInTheCheck) {
    port->failWritesFrom = 0;  // every write call throws after it was recorded
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(board->CommsTxCmd('V', ""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // All three bytes were still tried, and the check digits count the failed "V".
    EXPECT_EQ(port->written(), (Bytes{0xD6, 0xB5, 0xB6}));
    expectOneBytePerWrite();
}

TEST_F(Framing, OneFailedByteMidFrameDoesNotStopTheRest) {
    // Writes start failing partway through the frame, yet the remaining bytes and the check digits
    // still go out.
    port->failWritesFrom = 2;
    EXPECT_NO_THROW(board->CommsTxCmd('I', "00"));
    EXPECT_EQ(port->written(), (Bytes{0x49, 0xB0, 0xB0, 0x34, 0xB9}));
}

TEST(FramingWithoutPort, TxCmdThrowsAndLeavesParityAlone) {
    testing::internal::CaptureStdout();
    // The opener throws as a missing device would. The constructor absorbs the error and leaves
    // ser null instead of throwing.
    BoardHandler board("/dev/ttyGONE", [](const std::string&) -> std::unique_ptr<SerialPort> {
        throw SerialError("open /dev/ttyGONE: No such file or directory");
    });
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(board.ser, nullptr);
    board.txParity = 0x33;
    // Without a port, CommsTxCmd throws before touching txParity.
    EXPECT_THROW(board.CommsTxCmd('V', ""), std::exception);
    EXPECT_EQ(board.txParity, 0x33);
}

TEST_F(Framing, RxCharHandsOverTheRawByte) {
    // Reads hand each byte over as an int in 0..255 without stripping bit 7, unlike the write
    // side.
    port->receive(Bytes{0xFF, 0xF6, 0x80, 0x00, 0x7F});
    EXPECT_EQ(board->CommsRxChar(), 255);
    EXPECT_EQ(board->CommsRxChar(), 0xF6);  // bit 7 stays in place here
    EXPECT_EQ(board->CommsRxChar(), 0x80);
    EXPECT_EQ(board->CommsRxChar(), 0);
    EXPECT_EQ(board->CommsRxChar(), 0x7F);
    EXPECT_EQ(port->readCalls, 5);  // one read call per byte
}

TEST_F(Framing, RxCharGivesZeroWhenNothingArrives) {
    // A received 0x00 also gives 0, so the result alone cannot tell an empty read from a NUL byte.
    EXPECT_EQ(board->CommsRxChar(), 0);
    EXPECT_EQ(port->readCalls, 1);
}

TEST_F(Framing, RxCharGivesZeroWhenTheReadFails) {
    port->receive(Bytes{0x56});
    port->failReads = true;
    testing::internal::CaptureStdout();
    EXPECT_EQ(board->CommsRxChar(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
