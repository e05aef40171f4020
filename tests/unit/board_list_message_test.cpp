/*
 * Tests makeBoardListMessage, which builds a JSON text from the shared board list bl. Each test
 * fills bl with handlers whose model code, serial number and board array are set by hand, then
 * compares the exact text, four-space indentation included. Only boards that opened and have a
 * model code are listed, in bl order. Each listed board gets a features object chosen by its model
 * code, and listed is set on exactly the boards included.
 */
#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

class BoardListMessageTest : public ::testing::Test {
protected:
    // bl is shared by every test, so it is cleared at both ends to keep boards from leaking
    // between tests.
    void SetUp() override { bl.clear(); }
    void TearDown() override { bl.clear(); }

    // An opened board with a model code, a serial number and a white king on e1.
    std::shared_ptr<BoardHandler> identified(const std::string& Hardware, const std::string& serialNumber) {
        auto board = std::make_shared<BoardHandler>("/dev/ttyUSB9", fakeOpener(std::make_shared<FakeSerialState>()));
        board->Hardware = Hardware;
        board->serialNumber = serialNumber;
        // Squares count from h1 at 0 to a8 at 63, so index 3 is e1. The value 6 indexes
        // ".PNBRQKpnbrqk?" to give K, which shows in the fen as "4K3".
        board->RxBoard[3] = 6;
        bl.push_back(board);
        return board;
    }

    std::shared_ptr<BoardHandler> notOpened(const std::string& Hardware, const std::string& serialNumber) {
        // The opener throws, so this handler is not connected even though its model code and
        // serial number are set afterwards.
        auto board = std::make_shared<BoardHandler>(
            "/dev/ttyUSB8", [](const std::string&) -> std::unique_ptr<SerialPort> { throw SerialError("busy"); });
        board->Hardware = Hardware;
        board->serialNumber = serialNumber;
        bl.push_back(board);
        return board;
    }
};

// With no listed board, the array is written as "[]" on one line.
TEST_F(BoardListMessageTest, NoBoardGivesFourLines) {
    const std::string expected =
        "{\n"
        "    \"type\": \"boardList\",\n"
        "    \"boards\": []\n"
        "}";
    EXPECT_EQ(makeBoardListMessage(), expected);
    // Unidentified or unopened boards do not count.
    identified("", "");
    EXPECT_EQ(makeBoardListMessage(), expected);
}

struct FeaturesCase {
    std::string Hardware;
    std::string featuresText;  // the lines of the features member as written
};

class BoardListFeaturesTest : public BoardListMessageTest, public ::testing::WithParamInterface<FeaturesCase> {};

TEST_P(BoardListFeaturesTest, FeaturesFollowTheModelCode) {
    const FeaturesCase& c = GetParam();
    // The serial number is set by hand; the message copies it as it is.
    identified(c.Hardware, "pc-" + c.Hardware + "-/dev/ttyUSB9");
    const std::string expected =
        "{\n"
        "    \"type\": \"boardList\",\n"
        "    \"boards\": [\n"
        "        {\n"
        "            \"serialNumber\": \"pc-" +
        c.Hardware +
        "-/dev/ttyUSB9\",\n"
        "            \"fen\": \"8/8/8/8/8/8/8/4K3\",\n"
        "            \"features\": " +
        c.featuresText +
        "\n"
        "        }\n"
        "    ]\n"
        "}";
    EXPECT_EQ(makeBoardListMessage(), expected);
}

// Shared by the codes that have lit corners but no display.
const std::string kCornersOnly =
    "{\n"
    "                \"lightCorners\": true,\n"
    "                \"display\": false\n"
    "            }";

INSTANTIATE_TEST_SUITE_P(ModelCodes, BoardListFeaturesTest,
                         ::testing::Values(FeaturesCase{"RM",
                                                        "{\n"
                                                        "                \"lightCorners\": true,\n"
                                                        "                \"display\": true\n"
                                                        "            }"},
                                           FeaturesCase{"QD", kCornersOnly}, FeaturesCase{"kadem", kCornersOnly},
                                           FeaturesCase{"zr44", kCornersOnly},
                                           // Codes compare as whole, case-sensitive texts.
                                           FeaturesCase{"ZR44", "{}"}, FeaturesCase{"rm", "{}"},
                                           FeaturesCase{"brava", "{}"}),
                         [](const auto& info) { return info.param.Hardware; });

// Only connected, identified boards are listed, in list order, and only they are marked.
TEST_F(BoardListMessageTest, ListsOpenedIdentifiedBoardsInOrderAndMarksOnlyThem) {
    const auto first = identified("RM", "pc-RM-/dev/ttyUSB0");
    const auto closed = notOpened("QD", "pc-QD-/dev/ttyUSB1");
    const auto silent = identified("", "");
    const auto last = identified("brava", "pc-brava-/dev/ttyUSB3");
    // Clears the king so that only the value 13 at index 63 remains, which maps to "?" on a8 and
    // gives "?7" as the first fen rank.
    last->RxBoard.fill(0);
    last->RxBoard[63] = 13;  // "?" on a8

    const std::string expected = R"({
    "type": "boardList",
    "boards": [
        {
            "serialNumber": "pc-RM-/dev/ttyUSB0",
            "fen": "8/8/8/8/8/8/8/4K3",
            "features": {
                "lightCorners": true,
                "display": true
            }
        },
        {
            "serialNumber": "pc-brava-/dev/ttyUSB3",
            "fen": "?7/8/8/8/8/8/8/8",
            "features": {}
        }
    ]
})";
    EXPECT_EQ(makeBoardListMessage(), expected);
    // listed follows inclusion: set on the two boards in the text and left false on the skipped
    // ones.
    EXPECT_TRUE(first->listed);
    EXPECT_FALSE(closed->listed);
    EXPECT_FALSE(silent->listed);
    EXPECT_TRUE(last->listed);
    // Nothing changed in between: the same text again.
    EXPECT_EQ(makeBoardListMessage(), expected);
}

TEST_F(BoardListMessageTest, TextOutsideAsciiIsEscaped) {
    identified("zr44", "b\xc3\xa9-zr44-/dev/ttyUSB9");
    const std::string text = makeBoardListMessage();
    EXPECT_NE(text.find(R"("serialNumber": "b\u00e9-zr44-/dev/ttyUSB9")"), std::string::npos) << text;
}

}  // namespace
