/*
 * Tests how the board handler reads and writes the board's stored settings. getEeprom and
 * setEeprom each send one command frame, retry it up to three times, and keep the value the board
 * reports in RxEeprom. updateEeprom reads addresses 0 to 4 in order, then writes address 2
 * (sliding), 4 (brightness) and, for the "zr44" model only, 0 (front panel) wherever the stored
 * value differs from the options. One fixture runs a scripted board behind a fake serial port. The
 * other runs a board simulator behind a real pseudo-terminal, and it checks the same frames and
 * outcomes.
 */
#include "board/board_handler.h"
#include "eeprom/board_test_support.h"
#include "eeprom/pty_board.h"
#include "fakes/fake_serial_port.h"
#include "fakes/scripted_board.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// The table below shows the sliding option is stored as the option plus two (3 is written as
// "W0205"). With these options, a board holding 5 at address 2, 3 at address 4 and clear
// front-panel bits needs no write.
const char* const defaultOptions = R"({"Sliding":3,"FrontPanel":1,"Brightness":3})";

// A board handler on the fake port with a board that answers every command at once.
class StoredSettings : public testing::Test {
protected:
    StoredSettings() {
        ConsoleCapture quiet;  // the "Port ... connected" line
        // fakeOpener hands the handler the shared fake port, so the bytes it writes reach the
        // scripted board, and the board's replies come back through the same state.
        handler = std::make_unique<BoardHandler>("COM3", fakeOpener(port));
    }

    // Runs updateEeprom for a board of `model` and returns its console lines.
    Strings align(const char* model = "zr44") {
        // The model decides whether the front-panel step runs: in these tests only "zr44" gets it,
        // while "RM" and "QD" stop after the "EEPROM[0]" line.
        handler->Hardware = model;
        ConsoleCapture console;
        runToEnd(handler->updateEeprom());
        return console.lines();
    }

    // It is declared before board, which is built from it, because members are initialised in
    // declaration order.
    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    ScriptedBoard board{port};
    std::unique_ptr<BoardHandler> handler;
};

// A successful read prints nothing, records the address it answered in RxAddr and keeps the
// reported value at RxEeprom[2].
TEST_F(StoredSettings, ReadSendsTheFrameAndTakesTheReportedValue) {
    board.settings[2] = 0x4C;
    bool ok = false;
    {
        ConsoleCapture console;
        ok = runToEnd(handler->getEeprom(2));
        EXPECT_EQ(console.lines(), Strings{});
    }
    EXPECT_TRUE(ok);
    // The pseudo-terminal test PromptBoardHoldingTheWantedValuesIsOnlyRead expects these same
    // bytes for "R02", so both transports send identical frames.
    EXPECT_EQ(port->written(), (Bytes{0x52, 0xB0, 0x32, 0xB5, 0xB0}));
    EXPECT_EQ(handler->RxAddr, 2);
    EXPECT_EQ(handler->RxEeprom[2], 0x4C);
}

TEST_F(StoredSettings, WriteSendsTheFrame) {
    EXPECT_TRUE(runToEnd(handler->setEeprom(0, 0xE5)));
    EXPECT_EQ(port->written(), (Bytes{0x57, 0xB0, 0xB0, 0x45, 0xB5, 0x32, 0x37}));
    // The handler keeps the value the board reports back, which here equals the one written.
    EXPECT_EQ(handler->RxEeprom[0], 0xE5);
}

// The identifying frame is still in the buffer, state "inside a frame": an "r" answer could not
// open a frame of its own unless the exchange drops it first.
TEST_F(StoredSettings, ExchangeDropsThePartFrameSoTheAnswerCanOpenOne) {
    handler->RxState = 3;
    handler->RxCount = 65;
    handler->RxPtr = 40;
    EXPECT_TRUE(runToEnd(handler->getEeprom(1)));
    EXPECT_EQ(handler->RxState, 0);
    EXPECT_EQ(handler->RxPtr, 0);
}

// An answer for address 1 is still stored in RxEeprom[1] (9 here), but it does not satisfy the
// wait for address 3. All three tries run out, the timeout line is printed and false is returned.
TEST_F(StoredSettings, AnswerForAnotherAddressDoesNotEndTheWait) {
    // Every try of "R03" is answered for address 1 only.
    board.override = [](const std::string& command) -> std::optional<Bytes> {
        if (command == "R03") {
            return boardFrame("r0109");
        }
        return std::nullopt;
    };
    ConsoleCapture console;
    EXPECT_FALSE(runToEnd(handler->getEeprom(3)));
    EXPECT_EQ(console.lines(), Strings{"Reading eeprom 3 timeout"});
    EXPECT_EQ(board.commands, (Strings{"R03", "R03", "R03"}));
    EXPECT_EQ(handler->RxEeprom[1], 9);
}

// Any reply naming the written address ends the wait, even one with the read letter. The stored
// value becomes what the reply reports (7), not the 2 that was sent.
TEST_F(StoredSettings, WriteAnsweredWithAnReadReplyCounts) {
    board.override = [](const std::string& command) -> std::optional<Bytes> {
        return command == "W0402" ? std::optional<Bytes>(boardFrame("r0407")) : std::nullopt;
    };
    EXPECT_TRUE(runToEnd(handler->setEeprom(4, 2)));
    EXPECT_EQ(handler->RxEeprom[4], 7);
}

TEST_F(StoredSettings, ReadAnsweredOnlyOnItsSecondTry) {
    // A count of 1 leaves only the first "R02" unanswered, so the retry gets its answer and the
    // alignment output is the same as with no loss.
    board.unansweredArrivals["R02"] = 1;
    OptionsScope options(defaultOptions);
    const Strings lines = align();
    EXPECT_EQ(board.commands, (Strings{"R00", "R01", "R02", "R02", "R03", "R04"}));
    EXPECT_EQ(lines,
              (Strings{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x0", "Front LED panel Enabled"}));
}

// The scripted board's starting settings must already match defaultOptions, since only the five
// reads are expected.
TEST_F(StoredSettings, WantedValuesAlreadyStoredNeedNoWrite) {
    OptionsScope options(defaultOptions);
    EXPECT_EQ(align(),
              (Strings{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x0", "Front LED panel Enabled"}));
    EXPECT_EQ(board.commands, (Strings{"R00", "R01", "R02", "R03", "R04"}));
}

TEST_F(StoredSettings, OtherModelsGetNoFrontPanelStep) {
    // Address 0 holds 0x05 and the options ask for the panel disabled, which on "zr44" would be
    // written. Model "RM" skips that step, so no write of any kind occurs.
    board.settings[0] = 0x05;
    OptionsScope options(R"({"Sliding":3,"FrontPanel":0,"Brightness":3})");
    EXPECT_EQ(align("RM"), (Strings{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x5"}));
    EXPECT_EQ(board.commandsOf('W'), Strings{});
}

// A value digit below "0" passes the reply's check and stores a negative value, which the line
// writes with its sign, as the other hex lines do.
TEST_F(StoredSettings, ANegativeStoredValueIsPrintedWithItsSign) {
    board.override = [](const std::string& command) -> std::optional<Bytes> {
        return command == "R00" ? std::optional<Bytes>(boardFrame("r00/0")) : std::nullopt;
    };
    OptionsScope options(defaultOptions);
    // The hex value is printed as a sign, then "0x" and the magnitude, so -16 appears as "-0x10".
    EXPECT_EQ(align("RM"), (Strings{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = -0x10"}));
    EXPECT_EQ(handler->RxEeprom[0], -16);
}

// One row of the alignment table: the options, the five values the board holds before alignment,
// and the expected write commands and console lines.
struct AlignCase {
    const char* name;
    const char* options;
    std::array<int, 5> stored;  // settings 0 to 4 before the alignment
    Strings writes;             // the "W" commands, in order
    Strings lines;
};

// gtest calls this overload when it prints a parameter, so a failing case is named instead of
// dumped field by field.
void PrintTo(const AlignCase& c, std::ostream* os) { *os << c.name; }

// Worked values traced from the rows: sliding -2, 0, 1, 3 and 5 are written as 0, 2, 3, 5 and 7.
// Brightness is written as is (15 as "0F"). Disabling the panel sets 0xE0 in address 0 (0x05
// becomes 0xE5). Enabling clears those bits (0xE5 becomes 0x05). A value with only some of those
// bits set (0x25) is rewritten either way. JSON true and false, and whole decimals such as 7.0,
// are taken as the integers 1, 0 and 7.
const AlignCase alignCases[] = {
    {"SlidingDiffers",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})",
     {0, 0, 4, 0, 3},
     {"W0205"},
     {"Setting sliding to 3", "Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x0",
      "Front LED panel Enabled"}},
    {"BrightnessZeroAlreadyStored",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":0})",
     {0, 0, 5, 0, 0},
     {},
     {"Sliding set to 3 scans", "Brightness set to 0", "EEPROM[0] = 0x0", "Front LED panel Enabled"}},
    {"LowestSlidingHighestBrightness",
     R"({"Sliding":-2,"FrontPanel":1,"Brightness":15})",
     {0, 0, 5, 0, 3},
     {"W0200", "W040F"},
     {"Setting sliding to -2", "Sliding set to Every scan", "Setting brightness to 15", "Brightness set to 15",
      "EEPROM[0] = 0x0", "Front LED panel Enabled"}},
    {"HighestSliding",
     R"({"Sliding":5,"FrontPanel":1,"Brightness":3})",
     {0, 0, 5, 0, 3},
     {"W0207"},
     {"Setting sliding to 5", "Sliding set to 5 scans", "Brightness set to 3", "EEPROM[0] = 0x0",
      "Front LED panel Enabled"}},
    {"PanelDisabledSetsTheTopBits",
     R"({"Sliding":3,"FrontPanel":0,"Brightness":3})",
     {0x05, 0, 5, 0, 3},
     {"W00E5"},
     {"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x5", "Setting Front LED panel to Disabled",
      "Front LED panel Disabled"}},
    {"PanelEnabledClearsTheTopBits",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})",
     {0xE5, 0, 5, 0, 3},
     {"W0005"},
     {"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0xe5", "Setting Front LED panel to Enabled",
      "Front LED panel Enabled"}},
    {"PanelHalfSetIsWrittenForDisabled",
     R"({"Sliding":3,"FrontPanel":0,"Brightness":3})",
     {0x25, 0, 5, 0, 3},
     {"W00E5"},
     {"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x25", "Setting Front LED panel to Disabled",
      "Front LED panel Disabled"}},
    {"PanelHalfSetIsWrittenForEnabled",
     R"({"Sliding":3,"FrontPanel":1,"Brightness":3})",
     {0x25, 0, 5, 0, 3},
     {"W0005"},
     {"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x25", "Setting Front LED panel to Enabled",
      "Front LED panel Enabled"}},
    {"PanelAlreadyDisabled",
     R"({"Sliding":3,"FrontPanel":0,"Brightness":3})",
     {0xFF, 0, 5, 0, 3},
     {},
     {"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0xff", "Front LED panel Disabled"}},
    {"TrueAndFalseOptionsCountAsOneAndZero",
     R"({"Sliding":true,"FrontPanel":false,"Brightness":true})",
     {0x00, 0, 5, 0, 3},
     {"W0203", "W0401", "W00E0"},
     {"Setting sliding to 1", "Sliding set to Any change", "Setting brightness to 1", "Brightness set to 1",
      "EEPROM[0] = 0x0", "Setting Front LED panel to Disabled", "Front LED panel Disabled"}},
    {"WholeFractionalOptions",
     R"({"Sliding":0.0,"FrontPanel":1,"Brightness":7.0})",
     {0x00, 0, 5, 0, 3},
     {"W0202", "W0407"},
     {"Setting sliding to 0", "Sliding set to Timed", "Setting brightness to 7", "Brightness set to 7",
      "EEPROM[0] = 0x0", "Front LED panel Enabled"}},
};

class Alignment : public StoredSettings, public testing::WithParamInterface<AlignCase> {};

TEST_P(Alignment, WritesWhatDiffersAndSaysWhatTheBoardHolds) {
    const AlignCase& c = GetParam();
    // These values overwrite the first five of the board's settings before anything is read.
    std::copy(c.stored.begin(), c.stored.end(), board.settings.begin());
    OptionsScope options(c.options);
    EXPECT_EQ(align(), c.lines);
    // All five addresses are read in order whatever the case, before any write.
    EXPECT_EQ(board.commandsOf('R'), (Strings{"R00", "R01", "R02", "R03", "R04"}));
    EXPECT_EQ(board.commandsOf('W'), c.writes);
}

// Each instance is named after its row's name, so failures point to a row.
INSTANTIATE_TEST_SUITE_P(Table, Alignment, testing::ValuesIn(alignCases),
                         [](const testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

// The "set to" lines show what the board reports, not what was written.
TEST_F(StoredSettings, SlidingModeWithoutANameShowsItsNumberAndTheAlignmentGoesOn) {
    board.settings[2] = 4;
    board.settings[4] = 9;
    board.override = [](const std::string& command) -> std::optional<Bytes> {
        // The board answers the sliding write by reporting 12, a value with no name. The line
        // shows "12", and brightness (9 against 3) is still aligned afterwards.
        return command == "W0205" ? std::optional<Bytes>(boardFrame("w020C")) : std::nullopt;
    };
    OptionsScope options(defaultOptions);
    EXPECT_EQ(align(), (Strings{"Setting sliding to 3", "Sliding set to 12", "Setting brightness to 3",
                                "Brightness set to 3", "EEPROM[0] = 0x0", "Front LED panel Enabled"}));
}

TEST_F(StoredSettings, UnansweredSlidingWriteEndsTheAlignment) {
    board.settings[2] = 0;
    board.settings[4] = 9;
    // No write is answered, so "W0205" is tried three times. Brightness, which differs (9 against
    // 3), is never written, and the panel step is never reached.
    board.answers['W'] = false;
    OptionsScope options(R"({"Sliding":3,"FrontPanel":0,"Brightness":3})");
    EXPECT_EQ(align(), (Strings{"Setting sliding to 3", "Setting eeprom 2 timeout"}));
    EXPECT_EQ(board.commandsOf('W'), (Strings{"W0205", "W0205", "W0205"}));
    // Five reads plus the three tries of the one write give eight commands.
    EXPECT_EQ(board.commands.size(), 8u);
}

TEST_F(StoredSettings, UnansweredReadLeavesTheEarlierValueForTheComparison) {
    // All three tries of "R04" go unanswered, so the timeout is printed and alignment goes on with
    // the value already in RxEeprom[4].
    board.unansweredArrivals["R04"] = 3;
    handler->RxEeprom[4] = 3;  // from an earlier identification; the board now holds 9
    board.settings[4] = 9;
    OptionsScope options(defaultOptions);
    EXPECT_EQ(align("QD"), (Strings{"Reading eeprom 4 timeout", "Sliding set to 3 scans", "Brightness set to 3",
                                    "EEPROM[0] = 0x0"}));
    EXPECT_EQ(board.commandsOf('W'), Strings{});
}

// A second task ticks every 2 ms until the alignment ends. At least five ticks shows updateEeprom
// suspends on the io_context between its steps rather than blocking the loop.
TEST_F(StoredSettings, PausesLetOtherTasksRun) {
    OptionsScope options(defaultOptions);
    handler->Hardware = "zr44";
    asio::io_context io;
    int ticks = 0;
    bool aligned = false;
    // The completion handler runs whether the alignment returns or throws, so the ticking loop
    // always stops.
    asio::co_spawn(io, handler->updateEeprom(), [&](std::exception_ptr) { aligned = true; });
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            asio::steady_timer tick(io);
            while (!aligned) {
                ++ticks;
                tick.expires_after(2ms);
                co_await tick.async_wait(asio::use_awaitable);
            }
        },
        asio::detached);
    ConsoleCapture quiet;
    io.run();
    EXPECT_TRUE(aligned);
    EXPECT_GE(ticks, 5);
}

TEST_F(StoredSettings, PortErrorsLeaveTheExchange) {
    // The failure is raised while the handler waits for the port. It must reach the caller as
    // SerialError, not be turned into a timeout and retried.
    port->failWaiting = true;
    EXPECT_THROW(runToEnd(handler->getEeprom(0)), SerialError);
}

// The same exchange over a real pseudo-terminal, against the simulated board.
class PtyStoredSettings : public testing::Test {
protected:
    // Builds the simulator first, because the handler opens the simulator's slave terminal path.
    // ASSERT stops the calling test if that open failed.
    void start(boardsim::BoardConfig config) {
        board = std::make_unique<boardsim::BoardSimulator>(std::move(config));
        ConsoleCapture quiet;
        handler = std::make_unique<BoardHandler>(board->slavePath());
        ASSERT_TRUE(handler->connected);
    }

    Strings align(const char* model = "zr44") {
        handler->Hardware = model;
        ConsoleCapture console;
        runToEnd(handler->updateEeprom());
        return console.lines();
    }

    std::unique_ptr<boardsim::BoardSimulator> board;
    std::unique_ptr<BoardHandler> handler;
};

// Returns the raw bytes of the first frame the simulator received whose letter plus data equals
// command, or an empty vector if none matched, which then fails the comparison.
Bytes rawOf(const boardsim::BoardSimulator& board, const std::string& command) {
    for (const auto& frame : board.frames()) {
        if (std::string(1, frame.letter) + frame.data == command) {
            return frame.raw;
        }
    }
    return {};
}

TEST_F(PtyStoredSettings, PromptBoardHoldingTheWantedValuesIsOnlyRead) {
    boardsim::BoardConfig config;
    config.settings = {0x00, 0x00, 5, 0x00, 3};
    start(config);
    OptionsScope options(defaultOptions);
    EXPECT_EQ(align(),
              (Strings{"Sliding set to 3 scans", "Brightness set to 3", "EEPROM[0] = 0x0", "Front LED panel Enabled"}));
    EXPECT_EQ(commandTexts(*board), (Strings{"R00", "R01", "R02", "R03", "R04"}));
    // This matches the frame expected over the fake port in
    // ReadSendsTheFrameAndTakesTheReportedValue.
    EXPECT_EQ(rawOf(*board, "R02"), (Bytes{0x52, 0xB0, 0x32, 0xB5, 0xB0}));
    for (const auto& frame : board->frames()) {
        EXPECT_TRUE(frame.checkOk && frame.parityOk) << frame.letter << frame.data;
    }
}

TEST_F(PtyStoredSettings, DifferingValuesAreWritten) {
    boardsim::BoardConfig config;
    config.settings = {0x05, 0x00, 4, 0x00, 9};
    start(config);
    OptionsScope options(R"({"Sliding":3,"FrontPanel":0,"Brightness":15})");
    EXPECT_EQ(align(), (Strings{"Setting sliding to 3", "Sliding set to 3 scans", "Setting brightness to 15",
                                "Brightness set to 15", "EEPROM[0] = 0x5", "Setting Front LED panel to Disabled",
                                "Front LED panel Disabled"}));
    EXPECT_EQ(commandTexts(*board), (Strings{"R00", "R01", "R02", "R03", "R04", "W0205", "W040F", "W00E5"}));
    // These are the same bytes setEeprom(0, 0xE5) wrote to the fake port in WriteSendsTheFrame.
    EXPECT_EQ(rawOf(*board, "W00E5"), (Bytes{0x57, 0xB0, 0xB0, 0x45, 0xB5, 0x32, 0x37}));
    // The simulator's settings after alignment hold what was written: the panel bits set, sliding
    // 3 stored as 5, and brightness 15.
    const auto stored = board->settings();
    EXPECT_EQ(stored[0], 0xE5);
    EXPECT_EQ(stored[2], 5);
    EXPECT_EQ(stored[4], 15);
}

TEST_F(PtyStoredSettings, ReadAnsweredOnItsSecondTry) {
    start({});
    auto firstR02 = std::make_shared<std::atomic<bool>>(true);
    board->setReplyHook([firstR02](const boardsim::ReceivedFrame& frame) -> std::optional<boardsim::Bytes> {
        // exchange(false) returns true only on its first call, so only the first "R02" is
        // swallowed. A null optional leaves every other frame to the simulator's own answer.
        if (frame.letter == 'R' && frame.data == "02" && firstR02->exchange(false)) {
            return boardsim::Bytes{};  // no answer to the first try
        }
        return std::nullopt;
    });
    OptionsScope options(defaultOptions);
    bool ok = false;
    {
        ConsoleCapture console;
        ok = runToEnd(handler->getEeprom(2));
        EXPECT_EQ(console.lines(), Strings{});
    }
    EXPECT_TRUE(ok);
    EXPECT_EQ(commandTexts(*board), (Strings{"R02", "R02"}));
    // The simulator's default settings hold 5 at address 2, which the second try reports.
    EXPECT_EQ(handler->RxEeprom[2], 5);
    const auto frames = board->frames('R');
    ASSERT_EQ(frames.size(), 2u);
    // A try lasts 100 polls of at least 10 ms each.
    EXPECT_GE(frames[1].received - frames[0].received, std::chrono::seconds(1));
}

TEST_F(PtyStoredSettings, UnansweredWriteEndsTheAlignment) {
    boardsim::BoardConfig config;
    config.settings = {0x00, 0x00, 5, 0x00, 7};
    start(config);
    board->setAnswers('W', false);
    OptionsScope options(R"({"Sliding":3,"FrontPanel":0,"Brightness":3})");
    // Sliding already matches, so the first write is brightness. After its three unanswered tries
    // the alignment ends before the panel step, even though address 0 would need the disabled
    // bits.
    EXPECT_EQ(align(), (Strings{"Sliding set to 3 scans", "Setting brightness to 3", "Setting eeprom 4 timeout"}));
    EXPECT_EQ(commandTexts(*board), (Strings{"R00", "R01", "R02", "R03", "R04", "W0403", "W0403", "W0403"}));
}

}  // namespace
