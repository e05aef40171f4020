/*
 * Tests the BoardHandler constructor through injected port openers. The tests cover what it
 * prints, when it counts as connected, which port settings it applies, the starting values of its
 * state, and which host name it takes from the environment. HostEnvironment clears COMPUTERNAME
 * and HOSTNAME for each test and puts them back afterwards, so the results do not depend on the
 * machine. Construct captures standard output around construction and keeps the handler.
 * FakeSerialState records what the handler did to a fake port, and RefusingPort throws at one
 * chosen setting.
 */
#include "board/board_handler.h"
#include "fakes/fake_serial_port.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps the two host-name variables as they were before the test.
class HostEnvironment : public testing::Test {
protected:
    HostEnvironment() {
        for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
            const char* value = std::getenv(name);
            // An unset variable is saved as nullopt, so the destructor unsets it again instead of
            // leaving an empty value behind.
            saved_.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
            unsetenv(name);
        }
    }
    ~HostEnvironment() override {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }

    // nullopt unsets the variable while an empty string sets it empty; the HostCase rows depend on
    // that difference.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value) {
            setenv(name, value->c_str(), 1);
        } else {
            unsetenv(name);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class Construct : public HostEnvironment {
protected:
    // Constructs a handler and returns what it printed.
    std::string construct(const std::string& name, const BoardHandler::PortOpener& open) {
        // Capture wraps only the constructor, so the returned text is exactly what construction
        // printed.
        testing::internal::CaptureStdout();
        board = std::make_unique<BoardHandler>(name, open);
        return testing::internal::GetCapturedStdout();
    }

    // Shared so the test can still read the recorded settings and writes after the fake port goes
    // to the handler.
    std::shared_ptr<FakeSerialState> port = std::make_shared<FakeSerialState>();
    std::unique_ptr<BoardHandler> board;
};

// Every new handler must start with these values whether or not its port opened. RxAddr starts at
// -1 and RxVersion at 65535 rather than zero.
void expectInitialState(const BoardHandler& board) {
    EXPECT_EQ(board.Pieces, ".PNBRQKpnbrqk?");
    EXPECT_EQ(board.RxState, 0);
    EXPECT_EQ(board.RxBoard, (std::array<int, 64>{}));
    EXPECT_EQ(board.Leds, (std::array<std::int64_t, 81>{}));
    EXPECT_FALSE(board.LedsChanged);
    EXPECT_EQ(board.Hardware, "");
    EXPECT_EQ(board.RxCheck, 0);
    EXPECT_EQ(board.txParity, 0);
    EXPECT_EQ(board.RxParity, 0);
    EXPECT_EQ(board.RxBuffer, (std::array<char, 128>{}));
    EXPECT_EQ(board.RxEeprom, (std::array<int, 16>{}));
    EXPECT_EQ(board.RxCount, 0);
    EXPECT_EQ(board.RxPtr, 0);
    EXPECT_EQ(board.RxAddr, -1);
    EXPECT_EQ(board.RxVersion, 65535);
    EXPECT_EQ(board.Initial, 0);
    EXPECT_FALSE(board.Changed);
    EXPECT_EQ(board.serialNumber, "");
    EXPECT_FALSE(board.listed);
    EXPECT_TRUE(board.Task.empty());
}

TEST_F(Construct, PortThatOpensIsConnected) {
    EXPECT_EQ(construct("/dev/ttyUSB0", fakeOpener(port)), "Port /dev/ttyUSB0 connected\n");
    EXPECT_TRUE(board->connected);
    EXPECT_NE(board->ser, nullptr);
    EXPECT_EQ(board->port, "/dev/ttyUSB0");
    // After a successful open the constructor sets one-second read and write timeouts, clears DTR
    // and leaves RTS raised.
    EXPECT_EQ(port->readTimeout, std::chrono::seconds(1));
    EXPECT_EQ(port->writeTimeout, std::chrono::seconds(1));
    EXPECT_FALSE(port->dtr);
    EXPECT_TRUE(port->rts);
    // Opening sends and reads nothing.
    EXPECT_TRUE(port->writes.empty());
    EXPECT_EQ(port->readCalls, 0);
    expectInitialState(*board);
}

TEST_F(Construct, PortThatDoesNotOpenIsNotConnected) {
    std::string opened;
    // Records the name it was asked for and throws; the test shows that the constructor catches
    // SerialError and prints the not-connected line instead of passing the error on.
    const auto failing = [&](const std::string& name) -> std::unique_ptr<SerialPort> {
        opened = name;
        throw SerialError("open " + name + ": Device or resource busy");
    };
    EXPECT_EQ(construct("COM3", failing), "Port COM3 not connected\n");
    EXPECT_EQ(opened, "COM3");
    EXPECT_FALSE(board->connected);
    EXPECT_EQ(board->ser, nullptr);
    expectInitialState(*board);
}

// A port that opens but refuses one of the settings that follow.
enum class Step { readTimeout, writeTimeout, clearDtr };

// Every setting call succeeds except the one chosen by refused_; the remaining members return
// empty results so that nothing else fails.
class RefusingPort final : public SerialPort {
public:
    explicit RefusingPort(Step refused) : refused_(refused) {}
    void setReadTimeout(std::chrono::milliseconds) override { refuse(Step::readTimeout); }
    void setWriteTimeout(std::chrono::milliseconds) override { refuse(Step::writeTimeout); }
    void clearDtr() override { refuse(Step::clearDtr); }
    std::size_t waiting() override { return 0; }
    std::optional<std::uint8_t> readByte() override { return std::nullopt; }
    void write(std::span<const std::uint8_t>) override {}

private:
    void refuse(Step step) const {
        if (step == refused_) {
            throw SerialError("tcsetattr: Invalid argument");
        }
    }
    Step refused_;
};

class RefusedSetting : public Construct, public testing::WithParamInterface<Step> {};

TEST_P(RefusedSetting, LeavesThePortOpenButNotConnected) {
    const Step step = GetParam();
    const auto open = [step](const std::string&) -> std::unique_ptr<SerialPort> {
        return std::make_unique<RefusingPort>(step);
    };
    EXPECT_EQ(construct("/dev/ttyACM1", open), "Port /dev/ttyACM1 not connected\n");
    EXPECT_FALSE(board->connected);
    // A refused setting clears connected but keeps the opened port in ser.
    EXPECT_NE(board->ser, nullptr);  // it stays open
    expectInitialState(*board);
}

INSTANTIATE_TEST_SUITE_P(Steps, RefusedSetting, testing::Values(Step::readTimeout, Step::writeTimeout, Step::clearDtr));

// Changes made through the first handler must not appear in the second, which shows that the
// arrays belong to each object.
TEST_F(Construct, EachHandlerHasItsOwnState) {
    construct("/dev/ttyUSB0", fakeOpener(port));
    auto first = std::move(board);
    construct("/dev/ttyUSB1", fakeOpener(std::make_shared<FakeSerialState>()));
    first->Leds[40] = 255;
    first->RxBoard[3] = 6;
    EXPECT_EQ(board->Leds[40], 0);
    EXPECT_EQ(board->RxBoard[3], 0);
}

struct HostCase {
    const char* name;
    std::optional<std::string> computerName;
    std::optional<std::string> hostName;
    std::string host;
};

class HostName : public Construct, public testing::WithParamInterface<HostCase> {};

// COMPUTERNAME wins when it is non-empty; otherwise HOSTNAME is used, and the result is empty when
// it is unset. For example, the EmptyComputerName row has "" and "pc2", which gives "pc2". The
// free hostName() and the handler's host must agree.
TEST_P(HostName, FollowsComputerNameThenHostName) {
    set("COMPUTERNAME", GetParam().computerName);
    set("HOSTNAME", GetParam().hostName);
    EXPECT_EQ(hostName(), GetParam().host);
    construct("/dev/ttyUSB0", fakeOpener(port));
    EXPECT_EQ(board->host, GetParam().host);
}

INSTANTIATE_TEST_SUITE_P(Rule, HostName,
                         testing::Values(HostCase{"ComputerNameWins", "DESK1", "pc2", "DESK1"},
                                         HostCase{"ComputerNameAlone", "DESK1", std::nullopt, "DESK1"},
                                         HostCase{"EmptyComputerName", "", "pc2", "pc2"},
                                         HostCase{"UnsetComputerName", std::nullopt, "pc2", "pc2"},
                                         HostCase{"NeitherSet", std::nullopt, std::nullopt, ""},
                                         HostCase{"BothEmpty", "", "", ""},
                                         HostCase{"EmptyHostName", std::nullopt, "", ""}),
                         [](const testing::TestParamInfo<HostCase>& info) { return std::string(info.param.name); });

// The host is read even though the opener throws, so an unconnected handler still carries it.
TEST_F(Construct, HostNameIsTakenEvenWhenThePortFails) {
    set("HOSTNAME", "pc2");
    construct("COM9", [](const std::string&) -> std::unique_ptr<SerialPort> { throw SerialError("no such port"); });
    EXPECT_EQ(board->host, "pc2");
}

}  // namespace
