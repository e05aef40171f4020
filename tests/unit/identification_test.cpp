/*
 * Tests how a board handler identifies its board from the frames it receives. A "v" version reply
 * below 0x200 picks the model from the version alone. A reply of 0x200 or more first sends "I00"
 * and takes the model from the "i" reply for record 00. Each identification sets the serial number
 * to host-model-port, sends the five setting reads R00 to R04, writes any setting that differs
 * from the options, and then sends "S". One fixture runs on an in-memory fake port with a scripted
 * board, and the other runs on a pseudo-terminal with the board simulator.
 */
#include "board/board_handler.h"
#include "eeprom/board_test_support.h"
#include "eeprom/pty_board.h"
#include "fakes/fake_serial_port.h"
#include "fakes/scripted_board.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// Console lines of the alignment when the board's settings already match the options (sliding 3,
// brightness 3), ending with record 0 read as 0.
const Strings alignedLines{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x0"};
// The alignment reads records 00 to 04 in this order before it sends anything else.
const Strings fiveReads{"R00", "R01", "R02", "R03", "R04"};

// Joins the lists in the given order, to build expected console lines and command sequences from
// shared pieces.
Strings concat(std::initializer_list<Strings> parts) {
    Strings all;
    for (const auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// A board handler named COM3 on host DESK1, on the fake port with a board that answers at once.
class Identification : public testing::Test {
protected:
    // Sliding 3 and Brightness 3 match the scripted board's settings, so a plain identification
    // writes nothing back.
    Identification() : options_(R"({"Sliding":3,"FrontPanel":1,"Brightness":3})") {
        ::setenv("COMPUTERNAME", "DESK1", 1);
        // The constructor's own console output is captured here and dropped, so each receive()
        // sees only its step's lines.
        ConsoleCapture quiet;
        handler = std::make_unique<BoardHandler>("COM3", fakeOpener(port));
    }

    // Puts `frames` on the line and runs one receive step; returns its console lines.
    Strings receive(const std::vector<std::string>& frames) {
        // All frames are queued before the step runs, so that the single step finds them waiting
        // together.
        for (const auto& text : frames) {
            port->receive(boardFrame(text));
        }
        ConsoleCapture console;
        runToEnd(handler->CommsHandler());
        return console.lines();
    }

    // Declared first, so the options are in force before the handler is built in the constructor
    // body.
    OptionsScope options_;
    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    // Shares the port state with the handler, so commands written by the handler reach the
    // scripted board and its answers come back on the same line.
    ScriptedBoard board{port};
    std::unique_ptr<BoardHandler> handler;
};

// One version reply: a test name, the four digits sent after "v", the parsed version, the printed
// line and the expected model.
struct VersionCase {
    const char* name;
    const char* digits;
    int version;
    const char* line;
    const char* model;
};

// Makes gtest print only the case name when it reports a failing parameter.
void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

// The split is at 0x110: "010F" gives 0x10F, which is below it, so QD; "0110" gives RM. In "/000"
// the first digit counts as -1, so the result is -1 × 0x1000.
const VersionCase versionCases[] = {
    {"Below0x110IsQD", "010F", 0x10F, "Version 0x10f", "QD"},
    {"ZeroIsQD", "0000", 0, "Version 0x0", "QD"},
    {"From0x110IsRM", "0110", 0x110, "Version 0x110", "RM"},
    {"Up To0x1FFIsRM", "01FF", 0x1FF, "Version 0x1ff", "RM"},
    {"LowerCaseDigits", "01af", 0x1AF, "Version 0x1af", "RM"},
    // A digit below "0" counts negative; the version is then below 0x110.
    {"DigitBelowZero", "/000", -0x1000, "Version -0x1000", "QD"},
};

class OlderFirmware : public Identification, public testing::WithParamInterface<VersionCase> {};

// A version below 0x200 is identified within one step, and the step ends with RxState and RxPtr
// back at 0. No "W" command is sent because the settings already match.
TEST_P(OlderFirmware, IsIdentifiedFromItsVersion) {
    const VersionCase& c = GetParam();
    const Strings lines = receive({std::string("v") + c.digits});
    const std::string serial = std::string("DESK1-") + c.model + "-COM3";
    EXPECT_EQ(lines, concat({{c.line, "Board = " + serial}, alignedLines}));
    EXPECT_EQ(handler->RxVersion, c.version);
    EXPECT_EQ(handler->Hardware, c.model);
    EXPECT_EQ(handler->serialNumber, serial);
    EXPECT_EQ(board.commands, concat({fiveReads, {"S"}}));
    EXPECT_EQ(handler->RxState, 0);
    EXPECT_EQ(handler->RxPtr, 0);
}

// The name filter drops spaces, because gtest test names may not contain them ("Up To0x1FFIsRM").
INSTANTIATE_TEST_SUITE_P(Table, OlderFirmware, testing::ValuesIn(versionCases),
                         [](const testing::TestParamInfo<VersionCase>& info) {
                             std::string name = info.param.name;
                             std::erase(name, ' ');
                             return name;
                         });

// The last three bytes written are "S" and its check "53", each with its high parity bit set.
TEST_F(Identification, StatusRequestGoesOutAfterTheAlignmentOnTheWire) {
    receive({"v010F"});
    const Bytes written = port->written();
    ASSERT_GE(written.size(), 3u);
    EXPECT_EQ(Bytes(written.end() - 3, written.end()), (Bytes{0xD3, 0xB5, 0xB3}));
}

// For version 0x200 the step only sends "I00" ("I", "00", check "49") and stops. Model and serial
// number stay empty until the "i" reply arrives.
TEST_F(Identification, Firmware0x200AsksForRecord00AndWaits) {
    board.records.clear();  // the "i" answer is the next test's
    EXPECT_EQ(receive({"v0200"}), Strings{"Version 0x200"});
    EXPECT_EQ(board.commands, Strings{"I00"});
    EXPECT_EQ(port->written(), (Bytes{0x49, 0xB0, 0xB0, 0x34, 0xB9}));
    EXPECT_EQ(handler->RxVersion, 0x200);
    EXPECT_EQ(handler->Hardware, "");
    EXPECT_EQ(handler->serialNumber, "");
}

// The scripted board's record 00 text "zr44" becomes the model. For this path the front panel line
// follows the alignment, because the options have FrontPanel set to 1.
TEST_F(Identification, Record00NamesTheModel) {
    EXPECT_EQ(receive({"v0210"}), Strings{"Version 0x210"});
    // The board's "i" answer waits for the next receive step.
    EXPECT_EQ(receive({}), concat({{"Board = DESK1-zr44-COM3"}, alignedLines, {"Front LED panel Enabled"}}));
    EXPECT_EQ(handler->Hardware, "zr44");
    EXPECT_EQ(board.commands, concat({{"I00"}, fiveReads, {"S"}}));
}

// A second identical "i" reply runs the whole identification again; "\r" and "\n" both end the
// record text. The board's brightness is changed to 7 beforehand, so the alignment writes "W0403"
// before "S".
TEST_F(Identification, RepeatedIdentificationRunsAgain) {
    receive({"i00zr44\r"});
    board.commands.clear();
    board.settings[4] = 7;
    EXPECT_EQ(receive({"i00zr44\n"}),
              (Strings{"Board = DESK1-zr44-COM3", "Sliding set to 3 scans", "Setting brightness to 3",
                       "Brightness set to 3", "EEPROM[0] = 0x0", "Front LED panel Enabled"}));
    EXPECT_EQ(board.commands, concat({fiveReads, {"W0403", "S"}}));
    EXPECT_EQ(handler->sliding.size(), 8u);
}

// Model "zr44" survives a later 0x200 version reply, which only asks for record 00 again.
TEST_F(Identification, LaterVersionReplyFrom0x200AsksAgain) {
    receive({"i00zr44\r"});
    board.commands.clear();
    board.records.clear();
    EXPECT_EQ(receive({"v0200"}), Strings{"Version 0x200"});
    EXPECT_EQ(board.commands, Strings{"I00"});
    EXPECT_EQ(handler->Hardware, "zr44");
}

// A record other than 00 leaves the model as it was and still builds the serial number and runs
// the alignment. With an empty model, two dashes meet ("DESK1--COM3"). Setting the model to "RM"
// first shows that it is kept.
TEST_F(Identification, OtherRecordLeavesTheModelButStillIdentifies) {
    EXPECT_EQ(receive({"i01kadem\r"}), concat({{"Board = DESK1--COM3"}, alignedLines}));
    EXPECT_EQ(handler->Hardware, "");
    EXPECT_EQ(board.commands, concat({fiveReads, {"S"}}));

    handler->Hardware = "RM";
    EXPECT_EQ(receive({"i7Fxyz\r"}).front(), "Board = DESK1-RM-COM3");
}

// An empty record 00 text does replace the model, so a previous "QD" is cleared.
TEST_F(Identification, EmptyRecord00GivesAnEmptyModel) {
    handler->Hardware = "QD";
    EXPECT_EQ(receive({"i00\r"}).front(), "Board = DESK1--COM3");
    EXPECT_EQ(handler->Hardware, "");
}

// Record text of 122 characters goes into the serial number uncut.
TEST_F(Identification, LongestRecordTextIsTakenWhole) {
    const std::string text(122, 'k');
    EXPECT_EQ(receive({"i00" + text + "\r"}).front(), "Board = DESK1-" + text + "-COM3");
}

// Bytes waiting behind the identifying frame: the nested receive steps of the alignment take
// them, and the outer step still reads as many bytes as its count held, from what arrives later.
TEST_F(Identification, OuterReceiveStepReadsItsCountAfterTheAlignment) {
    // The scripted board answers "S" with a status frame here.
    board.answerStatus = true;
    port->receive(boardFrame("v010F"));
    port->receive(std::string("xyz"));
    ConsoleCapture console;
    runToEnd(handler->CommsHandler());
    EXPECT_EQ(console.lines(), concat({{"Version 0x10f", "Board = DESK1-QD-COM3"}, alignedLines}));
    // Three reads after the "S": the status frame's letter and first two squares.
    EXPECT_EQ(handler->RxState, 3);
    // The 67 bytes of the status frame are "s", 64 squares and two check digits. Three of them are
    // read, so 64 remain queued.
    EXPECT_EQ(handler->RxPtr, 3);
    EXPECT_EQ(handler->RxBuffer[0], 's');
    EXPECT_EQ(port->incoming.size(), 67u - 3u);
    // The status report counts as handled only in the next step, which reads the rest of the
    // frame.
    EXPECT_EQ(handler->Initial, 0);

    runToEnd(handler->CommsHandler());
    EXPECT_EQ(handler->Initial, 1);
}

// Without a status answer, the nested steps take "xyz", and the three reads after the alignment
// find nothing. They store three NUL bytes and leave RxState at 0.
TEST_F(Identification, NothingLeftToReadFeedsNuls) {
    port->receive(boardFrame("v010F"));
    port->receive(std::string("xyz"));
    runToEnd(handler->CommsHandler());
    EXPECT_EQ(port->incoming.size(), 0u);
    EXPECT_EQ(handler->RxState, 0);
    EXPECT_EQ(handler->RxPtr, 3);
    EXPECT_EQ(std::string(handler->RxBuffer.data(), 3), std::string(3, '\0'));
}

// A version reply that arrives while the alignment waits is handled inside it: the board is
// identified again, and the outer alignment goes on afterwards.
TEST_F(Identification, VersionReplyDuringTheAlignmentIdentifiesInsideIt) {
    // The board answers the first "R03" with a version frame for 0x110 in place of the setting.
    bool sent = false;
    board.override = [&](const std::string& command) -> std::optional<Bytes> {
        if (command != "R03" || sent) {
            return std::nullopt;
        }
        sent = true;
        return boardFrame("v0110");
    };
    // The nested identification runs its own full alignment. The outer one then sends "R03" again,
    // and "R04" and "S" after it.
    const Strings lines = receive({"v010F"});
    EXPECT_EQ(lines, concat({{"Version 0x10f", "Board = DESK1-QD-COM3", "Version 0x110", "Board = DESK1-RM-COM3"},
                             alignedLines,
                             alignedLines}));
    EXPECT_EQ(board.commands,
              (Strings{"R00", "R01", "R02", "R03", "R00", "R01", "R02", "R03", "R04", "S", "R03", "R04", "S"}));
    EXPECT_EQ(handler->serialNumber, "DESK1-RM-COM3");
}

// Flipping the low bit of the last check byte makes the frame fail its check. No line is printed,
// nothing is sent, and RxVersion keeps 65535.
TEST_F(Identification, FrameFailingItsCheckIdentifiesNothing) {
    Bytes frame = boardFrame("v010F");
    frame.back() ^= 0x01;
    port->receive(frame);
    ConsoleCapture console;
    runToEnd(handler->CommsHandler());
    EXPECT_EQ(console.lines(), Strings{});
    EXPECT_EQ(handler->RxVersion, 65535);
    EXPECT_EQ(board.commands, Strings{});
}

// Whole identifications over a real pseudo-terminal, against the simulated board.
struct PtyCase {
    const char* name;
    int version;
    const char* options;
    // The simulator's sixteen setting bytes. The tables give only the first five, and the rest are
    // zero.
    std::array<std::uint8_t, 16> settings;
    Strings commands;  // what the board receives, in order
    Strings lines;     // "{serial}" stands for the serial number
    const char* model;
};

void PrintTo(const PtyCase& c, std::ostream* os) { *os << c.name; }

// Writes appear only where the settings differ from the options. For example, Firmware0110 writes
// "W0203", and a 0x200 board whose record 0 reads 0xe5 gets "W0005" only when FrontPanel is 1.
const PtyCase ptyCases[] = {
    {"Firmware010F",
     0x010F,
     R"({"Sliding":3,"FrontPanel":0,"Brightness":3})",
     {0x05, 0, 5, 0, 3},
     {"V", "R00", "R01", "R02", "R03", "R04", "S"},
     {"Version 0x10f", "Board = {serial}", "Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x5"},
     "QD"},
    {"Firmware0110",
     0x0110,
     R"({"Sliding":1,"FrontPanel":1,"Brightness":3})",
     {0x00, 0, 5, 0, 3},
     {"V", "R00", "R01", "R02", "R03", "R04", "W0203", "S"},
     {"Version 0x110", "Board = {serial}", "Setting sliding to 1", "Sliding set to Any change", "Brightness set to 3",
      "EEPROM[0] = 0x0"},
     "RM"},
    {"Firmware0200PanelEnabled",
     0x0200,
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})",
     {0xE5, 0, 5, 0, 3},
     {"V", "I00", "R00", "R01", "R02", "R03", "R04", "W0005", "S"},
     {"Version 0x200", "Board = {serial}", "Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0xe5",
      "Setting Front LED panel to Enabled", "Front LED panel Enabled"},
     "zr44"},
    {"Firmware0200PanelDisabled",
     0x0200,
     R"({"Sliding":3,"FrontPanel":0,"Brightness":3})",
     {0xE5, 0, 5, 0, 3},
     {"V", "I00", "R00", "R01", "R02", "R03", "R04", "S"},
     {"Version 0x200", "Board = {serial}", "Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0xe5",
      "Front LED panel Disabled"},
     "zr44"},
};

class PtyIdentification : public testing::TestWithParam<PtyCase> {
protected:
    // Sets the host name before the handler exists, and builds the handler on the simulator's
    // slave path, which then serves as the port part of the serial number.
    void start(boardsim::BoardConfig config) {
        ::setenv("COMPUTERNAME", "DESK1", 1);
        board = std::make_unique<boardsim::BoardSimulator>(std::move(config));
        ConsoleCapture quiet;
        handler = std::make_unique<BoardHandler>(board->slavePath());
        ASSERT_TRUE(handler->connected);
    }

    Strings identify() {
        ConsoleCapture console;
        runToEnd(identifyOverPty(*handler, *board));
        return console.lines();
    }

    // Replaces the first "{serial}" in each line. 8 is the length of that placeholder.
    Strings withSerial(Strings lines, const std::string& serial) {
        for (auto& line : lines) {
            if (const auto at = line.find("{serial}"); at != std::string::npos) {
                line.replace(at, 8, serial);
            }
        }
        return lines;
    }

    std::unique_ptr<boardsim::BoardSimulator> board;
    std::unique_ptr<BoardHandler> handler;
};

// The options are set only after start(), so the handler's construction does not depend on them.
TEST_P(PtyIdentification, ModelSerialNumberAlignmentThenStatus) {
    const PtyCase& c = GetParam();
    boardsim::BoardConfig config;
    config.version = c.version;
    config.settings = c.settings;
    start(config);
    OptionsScope options(c.options);
    const Strings lines = identify();
    const std::string serial = std::string("DESK1-") + c.model + "-" + board->slavePath();
    EXPECT_EQ(lines, withSerial(c.lines, serial));
    EXPECT_EQ(commandTexts(*board), c.commands);
    EXPECT_EQ(handler->Hardware, c.model);
    EXPECT_EQ(handler->serialNumber, serial);
}

INSTANTIATE_TEST_SUITE_P(Table, PtyIdentification, testing::ValuesIn(ptyCases),
                         [](const testing::TestParamInfo<PtyCase>& info) { return std::string(info.param.name); });

// The simulator's default version is 0x210, so the handler sends "I00". The hook answers it with
// record 01, leaving the model empty.
TEST_F(PtyIdentification, RecordOtherThan00LeavesTheModelEmpty) {
    start({});
    board->setReplyHook([](const boardsim::ReceivedFrame& frame) -> std::optional<boardsim::Bytes> {
        if (frame.letter == 'I') {
            return boardsim::encodeFrame("i01kadem\r");
        }
        return std::nullopt;
    });
    OptionsScope options(R"({"Sliding":3,"FrontPanel":1,"Brightness":3})");
    const Strings lines = identify();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Version 0x210");
    EXPECT_EQ(lines[1], "Board = DESK1--" + board->slavePath());
    EXPECT_EQ(handler->Hardware, "");
    EXPECT_EQ(commandTexts(*board), (Strings{"V", "I00", "R00", "R01", "R02", "R03", "R04", "S"}));
}

// The "v" frame and bytes behind it wait together: after the alignment the outer receive step
// reads as many bytes as were behind the frame, here from the status frame that answers "S".
TEST_F(PtyIdentification, BytesBehindTheVersionFrameAreCountedByTheOuterStep) {
    // The version frame and the two extra bytes go out together. After the alignment the outer
    // step reads two bytes, so RxPtr is 2.
    boardsim::BoardConfig config;
    config.version = 0x010F;
    start(config);
    OptionsScope options(R"({"Sliding":3,"FrontPanel":1,"Brightness":3})");
    boardsim::Bytes bytes = boardsim::encodeFrame("v010F");
    bytes.push_back(boardsim::withOddParity('x'));
    bytes.push_back(boardsim::withOddParity('y'));
    board->sendRaw(bytes);
    // Both waits make the single CommsHandler step find the frame and the extra bytes already at
    // the port.
    ASSERT_TRUE(board->waitUntilSent(std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntilWaiting(*handler->ser, bytes.size()));
    {
        ConsoleCapture console;
        runToEnd(handler->CommsHandler());
        EXPECT_EQ(console.lines(), concat({{"Version 0x10f", "Board = DESK1-QD-" + board->slavePath()}, alignedLines}));
    }
    EXPECT_EQ(commandTexts(*board), concat({fiveReads, {"S"}}));
    EXPECT_EQ(handler->RxState, 3);
    EXPECT_EQ(handler->RxPtr, 2);
    EXPECT_EQ(handler->RxBuffer[0], 's');
}

// With nothing arriving after the "S", each of those reads waits out the 1-second read time-out
// and feeds a NUL.
TEST_F(PtyIdentification, MissingBytesAfterTheAlignmentCostAReadTimeOutEach) {
    // With "S" left unanswered, the one read after the alignment waits out the read time-out. 900
    // ms leaves slack below the 1-second limit.
    boardsim::BoardConfig config;
    config.version = 0x010F;
    start(config);
    board->setAnswers('S', false);
    OptionsScope options(R"({"Sliding":3,"FrontPanel":1,"Brightness":3})");
    boardsim::Bytes bytes = boardsim::encodeFrame("v010F");
    bytes.push_back(boardsim::withOddParity('x'));
    board->sendRaw(bytes);
    ASSERT_TRUE(board->waitUntilSent(std::chrono::seconds(30)));
    ASSERT_TRUE(waitUntilWaiting(*handler->ser, bytes.size()));
    ConsoleCapture quiet;
    runToEnd(handler->CommsHandler());
    ASSERT_TRUE(board->statusRequested());
    const auto afterS = boardsim::Clock::now() - board->frames('S').front().received;
    EXPECT_GE(afterS, std::chrono::milliseconds(900));
    // One byte stood behind the frame, so exactly one NUL is stored.
    EXPECT_EQ(handler->RxPtr, 1);
    EXPECT_EQ(handler->RxBuffer[0], '\0');
}

}  // namespace
