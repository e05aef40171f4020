#include "service/discovery.h"

#include "board/connector_state.h"
#include "boardsim/board_simulator.h"
#include "fakes/expected_messages.h"
#include "fakes/fake_serial_port.h"
#include "fakes/terminal_taker.h"
#include "serial/serial_port.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

const std::string kStart = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR";

// Discovery over named ports, each backed by a simulated board (or by nothing: the port does not
// open), on a private event loop with a subscription that sees every item.
class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("COMPUTERNAME", "desk", 1);
        options = nlohmann::ordered_json::parse(R"({"Sliding": 3, "FrontPanel": 1, "Brightness": 3})");
        bl.clear();
        subscription = std::make_unique<Subscription>(hub, io.get_executor());
    }

    void TearDown() override {
        for (const auto& board : bl) {
            if (!board->Task.empty()) {
                board->Task.cancel();
            }
        }
        io.run_for(200ms);
        bl.clear();
        subscription.reset();
        sims.clear();
    }

    boardsim::BoardSimulator& simulate(const std::string& device, boardsim::BoardConfig config = {}) {
        auto& sim = sims[device];
        sim = std::make_unique<boardsim::BoardSimulator>(std::move(config));
        return *sim;
    }

    boardsim::BoardSimulator& silent(const std::string& device) {
        boardsim::BoardConfig config;
        config.silent = true;
        return simulate(device, config);
    }

    // The handler keeps the enumerated name; the simulator's pty stands in for the device.
    std::shared_ptr<BoardHandler> makeBoard(const std::string& device) {
        if (device == failingDevice) {
            throw std::runtime_error("out of handlers");
        }
        const auto sim = sims.find(device);
        const std::string path = sim == sims.end() ? std::string() : sim->second->slavePath();
        auto board = std::make_shared<BoardHandler>(device, [this, path](const std::string& name) {
            if (path.empty()) {
                throw SerialError("open " + name + ": No such file or directory");
            }
            return opening ? opening->open(path) : openSerialPort(path);
        });
        made[device] = board;
        if (onMade) {
            onMade(device);
        }
        return board;
    }

    // Runs discovery to its end and returns what it printed.
    std::string discover(std::vector<std::string> ports, AfterOpening allOpened = {}) {
        bool done = false;
        std::exception_ptr failure;
        ::testing::internal::CaptureStdout();
        asio::co_spawn(io,
                       boardListHandler(
                           std::move(ports), [this](const std::string& d) { return makeBoard(d); },
                           std::move(allOpened)),
                       [&](std::exception_ptr error) {
                           failure = error;
                           done = true;
                       });
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(done);
        EXPECT_FALSE(failure);
        return out;
    }

    std::vector<HubItemPtr> items() {
        std::vector<HubItemPtr> taken;
        while (subscription->queue().size() > 0) {
            asio::co_spawn(
                io, [&]() -> asio::awaitable<void> { taken.push_back(co_await subscription->queue().take()); },
                asio::detached);
            while (io.poll_one() > 0 && subscription->queue().size() > 0) {
            }
            io.poll();
        }
        return taken;
    }

    std::vector<std::string> ports() const {
        std::vector<std::string> names;
        for (const auto& board : bl) {
            names.push_back(board->port);
        }
        return names;
    }

    // Runs the loop until `done` holds, within a bound that only a broken run reaches: ending
    // tasks need their turns of the loop, which come late on a busy machine.
    bool runUntil(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            io.run_one_for(50ms);
        }
        return done();
    }

    bool released(const std::string& device) {
        return runUntil([&] { return made[device].expired(); });
    }

    // Whether a new open of the simulator's pty succeeds: a handler holds an exclusive lock on it.
    bool portFree(const std::string& device) {
        try {
            openSerialPort(sims.at(device)->slavePath());
            return true;
        } catch (const SerialError&) {
            return false;
        }
    }

    asio::io_context io;
    std::map<std::string, std::unique_ptr<boardsim::BoardSimulator>> sims;
    std::map<std::string, std::weak_ptr<BoardHandler>> made;
    std::string failingDevice;
    std::unique_ptr<PortOpening> opening;  // opens the ports when set
    std::function<void(const std::string& device)> onMade;
    std::unique_ptr<Subscription> subscription;
};

TEST_F(DiscoveryTest, ThreePortsWithABoardOnlyOnTheSecond) {
    silent("/dev/ttyUSB0");
    simulate("/dev/ttyUSB1");
    silent("/dev/ttyUSB2");
    const std::string out = discover({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"});
    EXPECT_EQ(out,
              "Port /dev/ttyUSB0 connected\n"
              "Port /dev/ttyUSB1 connected\n"
              "Port /dev/ttyUSB2 connected\n"
              "Waiting for response for version request(s) on 3 ports\n" +
                  identifiedLines("/dev/ttyUSB1") +
                  "/dev/ttyUSB0 disconnected or no board found\n"
                  "/dev/ttyUSB2 disconnected or no board found\n"
                  "1 board(s) found\n");
    EXPECT_EQ(ports(), std::vector<std::string>{"/dev/ttyUSB1"});
    EXPECT_FALSE(bl[0]->Task.done());

    // The board's own first change during the wait, then one board-list item per drop.
    const std::string serialNumber = "desk-zr44-/dev/ttyUSB1";
    const auto published = items();
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[0]->type, "boardList");
    EXPECT_EQ(published[1]->type, "board");
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(published[i]->type, "boardList");
        EXPECT_EQ(published[i]->serialNumber, "");
        EXPECT_EQ(published[i]->message, boardListText(serialNumber, kStart));
    }

    // The dropped handlers are released once their tasks have ended, and their ports closed.
    EXPECT_TRUE(released("/dev/ttyUSB0"));
    EXPECT_TRUE(released("/dev/ttyUSB2"));
    EXPECT_TRUE(portFree("/dev/ttyUSB0"));
    EXPECT_TRUE(portFree("/dev/ttyUSB2"));
    EXPECT_FALSE(portFree("/dev/ttyUSB1"));
}

// A line that becomes another process's terminal after its port opened, while the next port opens,
// is given back before any board task writes: no version request reaches it, and its board is
// dropped like a port without one.
TEST_F(DiscoveryTest, ALineTakenWhileThePortsOpenGetsNoVersionRequest) {
    simulate("/dev/ttyUSB0");
    simulate("/dev/ttyUSB1");
    TerminalTaker taker(sims.at("/dev/ttyUSB0")->slavePath());
    ASSERT_TRUE(taker.opened());
    opening = std::make_unique<PortOpening>();
    bool taken = false;
    onMade = [&](const std::string& device) {
        if (device == "/dev/ttyUSB1") {
            taken = taker.take();
        }
    };
    const std::string out = discover({"/dev/ttyUSB0", "/dev/ttyUSB1"}, [this] { opening->settle(); });
    EXPECT_TRUE(taken);
    EXPECT_EQ(out,
              "Port /dev/ttyUSB0 connected\n"
              "Port /dev/ttyUSB1 connected\n"
              "Waiting for response for version request(s) on 2 ports\n" +
                  identifiedLines("/dev/ttyUSB1") +
                  "/dev/ttyUSB0 disconnected or no board found\n"
                  "1 board(s) found\n");
    EXPECT_EQ(sims.at("/dev/ttyUSB0")->frames().size(), 0u);
    EXPECT_EQ(ports(), std::vector<std::string>{"/dev/ttyUSB1"});
}

// After a removal the same position is tested again: it now holds the next entry.
TEST_F(DiscoveryTest, TwoNeighbouringPortsWithoutABoardAreBothDropped) {
    simulate("/dev/ttyS0");
    silent("/dev/ttyS1");
    silent("/dev/ttyS2");
    simulate("/dev/ttyS3");
    const std::string out = discover({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2", "/dev/ttyS3"});
    const auto at = out.find("/dev/ttyS1 disconnected");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.substr(at),
              "/dev/ttyS1 disconnected or no board found\n"
              "/dev/ttyS2 disconnected or no board found\n"
              "2 board(s) found\n");
    EXPECT_EQ(ports(), (std::vector<std::string>{"/dev/ttyS0", "/dev/ttyS3"}));
}

// The information reply comes after the wait: the board counts as absent and its task is
// cancelled at its pause, before the late reply is handled.
TEST_F(DiscoveryTest, ABoardIdentifiedOnlyAfterTheWaitIsDroppedAndItsTaskCancelled) {
    simulate("/dev/ttyUSB0").setAnswerDelay('I', 2500ms);
    const std::string out = discover({"/dev/ttyUSB0"});
    EXPECT_EQ(out,
              "Port /dev/ttyUSB0 connected\n"
              "Waiting for response for version request(s) on 1 ports\n"
              "Version 0x210\n"
              "/dev/ttyUSB0 disconnected or no board found\n"
              "0 board(s) found\n");
    EXPECT_TRUE(bl.empty());
    const auto published = items();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0]->message, kEmptyBoardList);

    ::testing::internal::CaptureStdout();
    io.run_for(800ms);
    EXPECT_TRUE(released("/dev/ttyUSB0"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(portFree("/dev/ttyUSB0"));
}

// A board that names another record identifies itself with an empty model code and is then busy
// in the stored-settings exchange, whose reads go unanswered: the cancellation ends the task at
// one of that exchange's pauses, before any read times out.
TEST_F(DiscoveryTest, CancellationEndsATaskInsideTheStoredSettingsExchange) {
    auto& sim = simulate("/dev/ttyUSB0");
    sim.setReplyHook([](const boardsim::ReceivedFrame& frame) -> std::optional<boardsim::Bytes> {
        if (frame.letter == 'I') {
            return boardsim::encodeFrame("i01x2\r");
        }
        return std::nullopt;
    });
    sim.setAnswers('R', false);
    const std::string out = discover({"/dev/ttyUSB0"});
    EXPECT_EQ(out,
              "Port /dev/ttyUSB0 connected\n"
              "Waiting for response for version request(s) on 1 ports\n"
              "Version 0x210\n"
              "Board = desk--/dev/ttyUSB0\n"
              "/dev/ttyUSB0 disconnected or no board found\n"
              "0 board(s) found\n");
    ::testing::internal::CaptureStdout();
    io.run_for(1500ms);
    EXPECT_TRUE(released("/dev/ttyUSB0"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(portFree("/dev/ttyUSB0"));
}

// No board task runs while discovery is still opening ports: the first version request goes out
// once the wait has begun.
TEST_F(DiscoveryTest, BoardTasksFirstRunWhenTheWaitBegins) {
    std::vector<std::shared_ptr<FakeSerialState>> fakes;
    std::vector<std::size_t> writtenBefore;
    const BoardFactory makeFake = [&](const std::string& device) {
        std::size_t written = 0;
        for (const auto& fake : fakes) {
            written += fake->writes.size();
        }
        writtenBefore.push_back(written);
        fakes.push_back(std::make_shared<FakeSerialState>());
        return std::make_shared<BoardHandler>(device, fakeOpener(fakes.back()));
    };
    ::testing::internal::CaptureStdout();
    bool done = false;
    asio::co_spawn(io, boardListHandler({"/dev/ttyS0", "/dev/ttyS1", "/dev/ttyS2"}, makeFake),
                   [&](std::exception_ptr) { done = true; });
    while (!done) {
        io.run_one_for(50ms);
    }
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(writtenBefore, (std::vector<std::size_t>{0, 0, 0}));
    for (const auto& fake : fakes) {
        EXPECT_EQ(fake->written(), (std::vector<std::uint8_t>{0xD6, 0xB5, 0xB6}));
    }
}

TEST_F(DiscoveryTest, NoPortsAtAll) {
    const auto before = std::chrono::steady_clock::now();
    const std::string out = discover({});
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(out,
              "Waiting for response for version request(s) on 0 ports\n"
              "0 board(s) found\n");
    EXPECT_TRUE(bl.empty());
    EXPECT_TRUE(items().empty());
}

// A port that did not open stays, counted in the waiting line and never found; a handler that
// could not be made is reported and leaves no entry.
TEST_F(DiscoveryTest, PortsThatFailToOpenOrToBeHandledAreReportedAndNeverCounted) {
    simulate("/dev/ttyUSB2");
    failingDevice = "/dev/ttyUSB1";
    const std::string out = discover({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2"});
    EXPECT_EQ(out,
              "Port /dev/ttyUSB0 not connected\n"
              "/dev/ttyUSB1 not opened, in use?\n"
              "Port /dev/ttyUSB2 connected\n"
              "Waiting for response for version request(s) on 2 ports\n" +
                  identifiedLines("/dev/ttyUSB2") + "1 board(s) found\n");
    EXPECT_EQ(ports(), (std::vector<std::string>{"/dev/ttyUSB0", "/dev/ttyUSB2"}));
    EXPECT_FALSE(bl[0]->connected);
    EXPECT_TRUE(bl[0]->Task.done());
    EXPECT_FALSE(bl[0]->listed);
    // Only the board's own items: no drop happened.
    const auto published = items();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0]->message, boardListText("desk-zr44-/dev/ttyUSB2", kStart));
}

}  // namespace
