/*
 * Tests a board handler's main task run as a coroutine on a private asio event loop. The task asks
 * for the version first and keeps LED changes back until the first status report. It publishes
 * position changes to a hub subscription: a "boardList" item first while the board is not listed,
 * then "board" items. It ends silently when cancelled and with an error when the port cannot open
 * or a serial call fails. The fixture runs the loop in 5 ms slices, first against an in-memory
 * fake port and then against the board simulator on a pseudo-terminal.
 */
#include "board/board_list_message.h"
#include "board/connector_state.h"
#include "boardsim/board_simulator.h"
#include "common/error_text.h"
#include "eeprom/pty_board.h"
#include "fakes/expected_messages.h"
#include "fakes/fake_serial_port.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// The task body as discovery runs it: the task keeps its handler alive.
asio::awaitable<void> runBoard(std::shared_ptr<BoardHandler> board) { co_await board->main(); }

// Two uppercase hex digits per LED value, used to rebuild the expected "L" frame text. The buffer
// holds the two digits and the terminating NUL.
std::string hex2(int value) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", value);
    return digits;
}

// One board task on a private event loop, with the hub's items collected as they come.
class MainLoopTest : public ::testing::Test {
protected:
    // The host name "desk" starts every serial number. Clearing bl keeps other tests' boards out
    // of the board-list text.
    void SetUp() override {
        ::setenv("COMPUTERNAME", "desk", 1);
        options = nlohmann::ordered_json::parse(R"({"Sliding": 3, "FrontPanel": 1, "Brightness": 3})");
        bl.clear();
    }

    // An unfinished task is cancelled and run to its end here. That way it no longer runs when the
    // subscription and the board list are cleared.
    void TearDown() override {
        if (!task.empty() && !task.done()) {
            task.cancel();
            runUntil([this] { return task.done(); }, 10s);
        }
        subscription.reset();
        bl.clear();
    }

    // The subscription is made before the task is spawned, so no published item is missed. The
    // completion handler keeps the error the task ended with.
    void start(std::shared_ptr<BoardHandler> handler) {
        board = std::move(handler);
        bl.push_back(board);
        subscription = std::make_unique<Subscription>(hub, io.get_executor());
        task = TaskHandle::spawn(io.get_executor(), runBoard(board),
                                 [this](std::exception_ptr error) { endError = error; });
    }

    // Runs the loop in short slices, so that the test can look between two waits of the task.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // restart() is needed because run_for leaves the context stopped once it runs out of
            // work, and a stopped context would not run the next slice.
            io.run_for(5ms);
            io.restart();
        }
        return true;
    }

    void runFor(std::chrono::milliseconds time) {
        // The condition is never met, so this always runs the loop for the whole time.
        runUntil([] { return false; }, time);
    }

    // Every item in the subscription's queue, in order, without waiting.
    std::vector<HubItemPtr> items() {
        // Each pass spawns one coroutine that takes one item, and poll() runs it without blocking.
        // The loop ends when the queue size reaches zero.
        std::vector<HubItemPtr> taken;
        while (subscription->queue().size() > 0) {
            asio::co_spawn(
                io, [&]() -> asio::awaitable<void> { taken.push_back(co_await subscription->queue().take()); },
                asio::detached);
            io.poll();
            io.restart();
        }
        return taken;
    }

    // Declared first, so it is destroyed after the task and subscription that use its executor.
    asio::io_context io;
    std::shared_ptr<BoardHandler> board;
    std::unique_ptr<Subscription> subscription;
    TaskHandle task;
    std::exception_ptr endError;
};

// --- against the in-memory port ---

class MainLoopFakeTest : public MainLoopTest {
protected:
    void SetUp() override {
        MainLoopTest::SetUp();
        start(std::make_shared<BoardHandler>("/dev/ttyUSB4", fakeOpener(port)));
    }

    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
};

// After 250 ms only the version request has been written, the pending LED change is dropped,
// nothing is published, and the task is still running.
TEST_F(MainLoopFakeTest, AsksForTheVersionFirstAndKeepsLedsUntilTheFirstStatusReport) {
    board->Leds[0] = 255;
    board->LedsChanged = true;
    runFor(250ms);
    // "V" and its check "56", with odd parity.
    EXPECT_EQ(port->written(), (std::vector<std::uint8_t>{0xD6, 0xB5, 0xB6}));
    EXPECT_FALSE(board->LedsChanged);
    EXPECT_TRUE(items().empty());
    EXPECT_FALSE(task.done());
}

// A change before identification: listed is set, the board-list text leaves the board out, the
// board item carries the empty serial number; a later change publishes only a board item.
TEST_F(MainLoopFakeTest, AChangeBeforeIdentificationPublishesAnEmptyListAndAnUnnamedBoard) {
    // A status frame arrives before any version reply, so the board still has an empty serial
    // number.
    runFor(150ms);
    port->receive(boardFrame("s" + boardsim::squaresFromFen("8/8/8/8/8/8/8/4K3")));
    // Waits for the two items, then runs 150 ms more so that any extra item would show up.
    ASSERT_TRUE(runUntil([this] { return subscription->queue().size() >= 2; }, 10s));
    runFor(150ms);
    auto published = items();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0]->type, "boardList");
    EXPECT_EQ(published[0]->message, kEmptyBoardList);
    EXPECT_EQ(published[1]->type, "board");
    EXPECT_EQ(published[1]->serialNumber, "");
    EXPECT_EQ(published[1]->message, boardUpdateText("", "8/8/8/8/8/8/8/4K3"));
    EXPECT_TRUE(board->listed);

    // The serial number set by hand is what the next board item carries.
    board->serialNumber = "desk-QD-/dev/ttyUSB4";
    port->receive(boardFrame("s" + boardsim::squaresFromFen("8/8/8/8/8/8/8/3K4")));
    ASSERT_TRUE(runUntil([this] { return subscription->queue().size() > 0; }, 10s));
    runFor(150ms);
    published = items();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]->type, "board");
    EXPECT_EQ(published[0]->serialNumber, "desk-QD-/dev/ttyUSB4");
}

// Cancels the task while it waits between passes. It ends with a cancellation error and prints
// nothing.
TEST_F(MainLoopFakeTest, CancellationDuringThePauseEndsTheTaskWithoutALine) {
    runFor(150ms);
    ::testing::internal::CaptureStdout();
    task.cancel();
    EXPECT_TRUE(runUntil([this] { return task.done(); }, 10s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(endError);
    try {
        std::rethrow_exception(endError);
    } catch (const std::exception& error) {
        EXPECT_TRUE(isCancellation(error));
    }
}

// The opener throws, so io.run() returns with the task already ended by an error. A use count of 1
// shows that the task released its handler.
TEST(MainLoopNotOpened, APortThatDidNotOpenEndsTheTaskAtOnce) {
    asio::io_context io;
    auto board = std::make_shared<BoardHandler>(
        "/dev/ttyUSB5", [](const std::string&) -> std::unique_ptr<SerialPort> { throw SerialError("busy"); });
    std::exception_ptr endError;
    const TaskHandle task =
        TaskHandle::spawn(io.get_executor(), runBoard(board), [&](std::exception_ptr error) { endError = error; });
    io.run();
    EXPECT_TRUE(task.done());
    EXPECT_NE(errorText(endError), "");
    EXPECT_EQ(board.use_count(), 1);
}

// --- against the board simulator on a pseudo-terminal ---

class MainLoopSimTest : public MainLoopTest {
protected:
    // The handler and the simulator are released only after the base TearDown has ended the task.
    void TearDown() override {
        MainLoopTest::TearDown();
        board.reset();
        sim.reset();
    }

    void startSim(boardsim::BoardConfig config = {}) {
        sim = std::make_unique<boardsim::BoardSimulator>(std::move(config));
        start(std::make_shared<BoardHandler>(sim->slavePath()));
    }

    // Identified, and the first status report handled.
    bool runUntilReporting() {
        // A non-empty model means identification finished, and Initial above 0 means a status
        // report was handled.
        return runUntil([this] { return !board->Hardware.empty() && board->Initial > 0; }, 30s);
    }

    // The first letter of every frame the simulator received, in order, for example "VIRRRRRSL".
    std::string letters() const {
        std::string all;
        for (const auto& frame : sim->frames()) {
            all += frame.letter;
        }
        return all;
    }

    // Waits until the board's port holds `frames` status frames, so that the next pass reads them
    // all: the pty hands them to the reading side at the kernel's pace.
    void settle(std::size_t frames) {
        ASSERT_TRUE(sim->waitUntilSent(30s));
        // A status frame of 64 squares fixes the byte count to wait for.
        const std::size_t frameSize = boardsim::encodeFrame("s" + std::string(64, '.')).size();
        ASSERT_TRUE(waitUntilWaiting(*board->ser, frames * frameSize));
    }

    std::unique_ptr<boardsim::BoardSimulator> sim;
};

const std::string kEmpty(64, '.');

// Delays the status answer by 600 ms, so the test can change LEDs while the report is still on its
// way.
TEST_F(MainLoopSimTest, LedsWrittenBeforeTheFirstStatusReportAreSentInThePassAfterIt) {
    boardsim::BoardConfig config;
    sim = std::make_unique<boardsim::BoardSimulator>(config);
    sim->setAnswerDelay('S', 600ms);
    start(std::make_shared<BoardHandler>(sim->slavePath()));
    board->Leds[0] = 255;
    board->LedsChanged = true;
    ASSERT_TRUE(runUntil([this] { return sim->statusRequested(); }, 30s));
    // Written by a client while the status report is still on its way: dropped from this pass,
    // sent with the rest after the report.
    board->Leds[80] = 255;
    board->Leds[40] = 0x0F;
    board->LedsChanged = true;
    runFor(120ms);
    EXPECT_FALSE(board->LedsChanged);
    EXPECT_EQ(board->Initial, 0);
    EXPECT_TRUE(sim->frames('L').empty());

    ASSERT_TRUE(runUntil([this] { return !sim->frames('L').empty(); }, 10s));
    runFor(300ms);
    // The "L" frame holds "L32" and 81 LED values as two hex digits each: 3 + 162 characters and
    // two check digits, 167 bytes.
    EXPECT_EQ(letters(), "VIRRRRRSL");
    const auto frames = sim->frames('L');
    ASSERT_EQ(frames.size(), 1u);
    std::string text = "L32";
    for (int i = 0; i < 81; ++i) {
        text += hex2(static_cast<int>(board->Leds[static_cast<std::size_t>(i)]));
    }
    EXPECT_EQ(frames[0].raw, boardsim::encodeFrame(text));
    EXPECT_EQ(frames[0].raw.size(), 167u);
    const auto leds = sim->lastLeds();
    ASSERT_TRUE(leds);
    EXPECT_EQ((*leds)[0], 255);
    EXPECT_EQ((*leds)[40], 15);
    EXPECT_EQ((*leds)[80], 255);

    // From now on a change goes out in the next pass.
    board->Leds[1] = 255;
    board->LedsChanged = true;
    ASSERT_TRUE(runUntil([this] { return sim->frames('L').size() == 2; }, 10s));
    EXPECT_EQ(sim->lastLeds()->at(1), 255);
}

// Three moves inside one pause produce one board item with the last position. Because the board is
// not listed yet, a "boardList" item comes before it.
TEST_F(MainLoopSimTest, ThreeStatusReportsWithinOnePauseGiveOneBoardItemWithTheLastPosition) {
    boardsim::BoardConfig config;
    config.squares = kEmpty;
    startSim(config);
    ASSERT_TRUE(runUntilReporting());
    // An empty board at start changes nothing.
    runFor(150ms);
    EXPECT_TRUE(items().empty());

    sim->move(boardsim::squaresFromFen("8/8/8/8/8/8/8/4K3"));
    sim->move(boardsim::squaresFromFen("8/8/8/8/8/8/4P3/4K3"));
    sim->move(boardsim::squaresFromFen("k7/8/8/8/8/8/4P3/3K4"));
    settle(3);
    ASSERT_TRUE(runUntil([this] { return subscription->queue().size() >= 2; }, 10s));
    runFor(250ms);

    const auto published = items();
    ASSERT_EQ(published.size(), 2u);
    const std::string serialNumber = "desk-zr44-" + sim->slavePath();
    EXPECT_EQ(published[0]->type, "boardList");
    EXPECT_EQ(published[0]->message, boardListText(serialNumber, "k7/8/8/8/8/8/4P3/3K4"));
    EXPECT_EQ(published[1]->type, "board");
    EXPECT_EQ(published[1]->serialNumber, serialNumber);
    EXPECT_EQ(published[1]->message, boardUpdateText(serialNumber, "k7/8/8/8/8/8/4P3/3K4"));
    EXPECT_TRUE(board->listed);

    // The next change, with the board listed: a board item only.
    sim->move(boardsim::squaresFromFen("k7/8/8/8/8/8/8/3K4"));
    ASSERT_TRUE(runUntil([this] { return subscription->queue().size() > 0; }, 10s));
    runFor(250ms);
    const auto next = items();
    ASSERT_EQ(next.size(), 1u);
    EXPECT_EQ(next[0]->message, boardUpdateText(serialNumber, "k7/8/8/8/8/8/8/3K4"));
}

// Building the board-list message here, as a client request would, lists the board, so its first
// change publishes only a board item.
TEST_F(MainLoopSimTest, ABoardListedBeforeItsFirstChangePublishesOnlyABoardItem) {
    boardsim::BoardConfig config;
    config.squares = kEmpty;
    startSim(config);
    ASSERT_TRUE(runUntilReporting());
    // As a client's board-list request does.
    const std::string serialNumber = "desk-zr44-" + sim->slavePath();
    EXPECT_EQ(makeBoardListMessage(), boardListText(serialNumber, "8/8/8/8/8/8/8/8"));

    sim->move(boardsim::squaresFromFen("8/8/8/8/8/8/8/4K3"));
    ASSERT_TRUE(runUntil([this] { return subscription->queue().size() > 0; }, 10s));
    runFor(250ms);
    const auto published = items();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]->type, "board");
    EXPECT_EQ(published[0]->message, boardUpdateText(serialNumber, "8/8/8/8/8/8/8/4K3"));
}

// Closing the simulator makes a serial call fail, so the task ends with an error and prints
// nothing. The board stays connected and listed, and a later LED change stays pending with nothing
// published.
TEST_F(MainLoopSimTest, AFailingSerialCallEndsTheTaskAndTheBoardStaysListed) {
    startSim();
    ASSERT_TRUE(runUntilReporting());
    runFor(150ms);
    const std::string serialNumber = "desk-zr44-" + sim->slavePath();
    const std::string start = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";
    ASSERT_EQ(items().size(), 2u);

    // The board goes away: the port hangs up and asking it for waiting bytes fails.
    ::testing::internal::CaptureStdout();
    sim.reset();
    EXPECT_TRUE(runUntil([this] { return task.done(); }, 10s));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(endError);
    EXPECT_NE(errorText(endError), "");

    EXPECT_TRUE(board->connected);
    EXPECT_EQ(makeBoardListMessage(), boardListText(serialNumber, start));
    board->Leds[0] = 255;
    board->LedsChanged = true;
    runFor(150ms);
    EXPECT_TRUE(board->LedsChanged);
    EXPECT_TRUE(items().empty());
}

}  // namespace
