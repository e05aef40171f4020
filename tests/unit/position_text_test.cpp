/*
 * Tests how BoardHandler renders its 64-entry RxBoard as FEN piece placement and as a boardUpdate
 * JSON message. Entry 0 is h1, entry 7 is a1 and entry 63 is a8, so getFEN must print rank 8 first
 * and reverse each rank's entries. The message tests check the exact layout and the escaping of
 * the serial number to ASCII.
 */
#include "board/board_handler.h"
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

class Position : public testing::Test {
protected:
    // The constructor's printed output is captured and dropped, keeping the test output quiet.
    Position() {
        testing::internal::CaptureStdout();
        board = std::make_unique<BoardHandler>("/dev/ttyFAKE0", fakeOpener(port));
        testing::internal::GetCapturedStdout();
    }

    // Sets the position from a text in reply order (h1 to a1, h2 to a2, ..., a8).
    void setSquares(const std::string& squares) {
        // Needs at least 64 characters; each becomes its index in Pieces, and the tests write '.'
        // where the FEN shows an empty square.
        for (std::size_t i = 0; i < 64; ++i) {
            board->RxBoard[i] = static_cast<int>(board->Pieces.find(squares[i]));
        }
    }

    // Declared before board, so it exists when the constructor body builds board from it and is
    // destroyed after board.
    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    std::unique_ptr<BoardHandler> board;
};

// Codes traced from EveryCode: 1 to 6 give PNBRQK, 7 to 12 give pnbrqk, 13 gives a question mark
// and 0 an empty square.
struct FenCase {
    const char* name;
    std::map<int, int> squares;  // entry -> value; every other entry 0
    std::string fen;
};

class Fen : public Position, public testing::WithParamInterface<FenCase> {};

TEST_P(Fen, RendersThePlacement) {
    for (const auto& [entry, value] : GetParam().squares) {
        board->RxBoard[static_cast<std::size_t>(entry)] = value;
    }
    EXPECT_EQ(board->getFEN(), GetParam().fen);
}

// Entry 35 is on rank 5 (entries 32 to 39), fourth from h, so it is e5 and gives 4p3. FullRank
// puts codes 1 to 8 on h8 to a8, which reads back from a8 as npKQRBNP.
INSTANTIATE_TEST_SUITE_P(
    Positions, Fen,
    testing::Values(FenCase{"Empty", {}, "8/8/8/8/8/8/8/8"}, FenCase{"WhiteKingOnH1", {{0, 6}}, "8/8/8/8/8/8/8/7K"},
                    FenCase{"WhiteKingOnA1", {{7, 6}}, "8/8/8/8/8/8/8/K7"},
                    FenCase{"QuestionMarkOnA8", {{63, 13}}, "?7/8/8/8/8/8/8/8"},
                    FenCase{"BlackPawnOnE5", {{35, 7}}, "8/8/8/4p3/8/8/8/8"},
                    // Runs of blanks never reach across a rank.
                    FenCase{"H2AndA1", {{8, 1}, {7, 4}}, "8/8/8/8/8/8/7P/R7"},
                    FenCase{"RookOnAAndH", {{31, 10}, {24, 10}}, "8/8/8/8/r6r/8/8/8"},
                    FenCase{"FullRank",
                            {{56, 1}, {57, 2}, {58, 3}, {59, 4}, {60, 5}, {61, 6}, {62, 7}, {63, 8}},
                            "npKQRBNP/8/8/8/8/8/8/8"},
                    FenCase{"Alternating", {{1, 12}, {3, 12}, {5, 12}, {7, 12}}, "8/8/8/8/8/8/8/k1k1k1k1"},
                    FenCase{"EveryCode",
                            {{63, 1},
                             {62, 2},
                             {61, 3},
                             {60, 4},
                             {59, 5},
                             {58, 6},
                             {57, 7},
                             {56, 8},
                             {55, 9},
                             {54, 10},
                             {53, 11},
                             {52, 12},
                             {51, 13}},
                            "PNBRQKpn/brqk?3/8/8/8/8/8/8"}),
    [](const testing::TestParamInfo<FenCase>& info) { return std::string(info.param.name); });

// RNBKQBNR on entries 0 to 7 runs from h1 to a1, so it reads from a1 as RNBQKBNR; the second check
// shows that getFEN leaves the board unchanged.
TEST_F(Position, StartingPositionFromReplyOrder) {
    setSquares("RNBKQBNRPPPPPPPP" + std::string(32, '.') + "pppppppprnbkqbnr");
    EXPECT_EQ(board->getFEN(), "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");
    EXPECT_EQ(board->getFEN(), board->getFEN());
}

TEST_F(Position, QuestionMarksEverywhere) {
    setSquares(std::string(64, '?'));
    const std::string rank(8, '?');
    EXPECT_EQ(board->getFEN(),
              rank + "/" + rank + "/" + rank + "/" + rank + "/" + rank + "/" + rank + "/" + rank + "/" + rank);
}

// A new board has an empty serial number and every entry 0, with four-space indents and no
// trailing newline.
TEST_F(Position, BoardUpdateOfAnUnidentifiedBoard) {
    EXPECT_EQ(board->getBoardUpdate(),
              "{\n"
              "    \"type\": \"boardUpdate\",\n"
              "    \"serialNumber\": \"\",\n"
              "    \"fen\": \"8/8/8/8/8/8/8/8\"\n"
              "}");
}

TEST_F(Position, BoardUpdateOfAnIdentifiedBoard) {
    board->serialNumber = "DESK1-zr44-/dev/ttyUSB0";
    // Entry 11 (e2) is blank and entry 27 (e4) holds a white pawn, giving 4P3 and PPPP1PPP.
    setSquares("RNBKQBNRPPP.PPPP" + std::string(11, '.') + "P" + std::string(20, '.') + "pppppppprnbkqbnr");
    const std::string text = board->getBoardUpdate();
    EXPECT_EQ(text,
              "{\n"
              "    \"type\": \"boardUpdate\",\n"
              "    \"serialNumber\": \"DESK1-zr44-/dev/ttyUSB0\",\n"
              "    \"fen\": \"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR\"\n"
              "}");
    EXPECT_EQ(text, board->getBoardUpdate());
}

struct EscapeCase {
    const char* name;
    std::string serialNumber;
    std::string json;  // the serial number as it appears in the message
};

class BoardUpdateEscapes : public Position, public testing::WithParamInterface<EscapeCase> {};

TEST_P(BoardUpdateEscapes, WritesTheSerialNumberAsAnAsciiJsonString) {
    board->serialNumber = GetParam().serialNumber;
    EXPECT_EQ(board->getBoardUpdate(),
              "{\n"
              "    \"type\": \"boardUpdate\",\n"
              "    \"serialNumber\": \"" +
                  GetParam().json +
                  "\",\n"
                  "    \"fen\": \"8/8/8/8/8/8/8/8\"\n"
                  "}");
}

INSTANTIATE_TEST_SUITE_P(Texts, BoardUpdateEscapes,
                         testing::Values(EscapeCase{"Umlaut",
                                                    "B\xC3\xBC"
                                                    "cher-QD-/dev/ttyS0",
                                                    "B\\u00fccher-QD-/dev/ttyS0"},
                                         EscapeCase{"Euro", "\xE2\x82\xAC-RM-COM3", "\\u20ac-RM-COM3"},
                                         // Outside the basic plane: a surrogate pair.
                                         EscapeCase{"Emoji", "\xF0\x9F\x98\x80-QD-x", "\\ud83d\\ude00-QD-x"},
                                         EscapeCase{"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
                                         EscapeCase{"ControlCharacters", "a\tb\x01", "a\\tb\\u0001"},
                                         // A host name that is no UTF-8 must not stop the message.
                                         EscapeCase{"InvalidUtf8", "PC\xFF-QD-x", "PC\\ufffd-QD-x"}),
                         [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

}  // namespace
