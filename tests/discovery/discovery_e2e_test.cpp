/*
 * These end-to-end tests run the discovery probe inside a private /dev whose serial device names
 * link to simulated boards' ptys. They check the probe's whole standard output and exit status,
 * and sometimes which frames each board received. Each test skips unless private mount namespaces
 * are available.
 */
#include "boardsim/board_simulator.h"
#include "boardsim/private_dev.h"
#include "fakes/expected_messages.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

// A board made from this config answers nothing, so discovery finds no board at its port.
boardsim::BoardConfig silentBoard() {
    boardsim::BoardConfig config;
    config.silent = true;
    return config;
}

boardsim::ProcessResult runProbe(const boardsim::DevLinks& links) {
    // The command runs through env so the probe sees COMPUTERNAME=desk, which shows up in the
    // expected "Board = desk-..." lines; the default 30-second timeout applies.
    return boardsim::runInPrivateDev(links, {"env", "COMPUTERNAME=desk", DISCOVERY_PROBE});
}

class DiscoveryInPrivateDev : public ::testing::Test {
protected:
    void SetUp() override {
        if (!boardsim::privateDevAvailable()) {
            GTEST_SKIP() << "no private mount namespaces here (needs root)";
        }
    }
};

TEST_F(DiscoveryInPrivateDev, ThreePortsWithABoardOnlyOnTheSecond) {
    boardsim::BoardSimulator first(silentBoard());
    boardsim::BoardSimulator second;
    boardsim::BoardSimulator third(silentBoard());
    const auto result =
        runProbe({{"ttyUSB0", first.slavePath()}, {"ttyUSB1", second.slavePath()}, {"ttyUSB2", third.slavePath()}});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Port /dev/ttyUSB0 connected\n"
              "Port /dev/ttyUSB1 connected\n"
              "Port /dev/ttyUSB2 connected\n"
              "Waiting for response for version request(s) on 3 ports\n" +
                  identifiedLines("/dev/ttyUSB1") +
                  "/dev/ttyUSB0 disconnected or no board found\n"
                  "/dev/ttyUSB2 disconnected or no board found\n"
                  "1 board(s) found\n"
                  "kept /dev/ttyUSB1 zr44\n");
    // The kept board was asked for its status; the others only for their version.
    EXPECT_TRUE(second.statusRequested());
    // The first board received exactly one frame in all, and that was the version request; for the
    // third only the count of version requests is checked.
    EXPECT_EQ(first.frames().size(), 1u);
    EXPECT_EQ(first.frames('V').size(), 1u);
    EXPECT_EQ(third.frames('V').size(), 1u);
}

// Serial devices are listed by name in natural order (ttyUSB2 before ttyUSB10), whatever order
// the links were made in; the dropped entry is the first one.
TEST_F(DiscoveryInPrivateDev, BoardsOnSeveralKindsOfPortsAreAllKept) {
    boardsim::BoardConfig old;
    // Version 010F makes this board identify as QD, while the default board identifies as zr44.
    old.version = 0x010F;
    boardsim::BoardSimulator qd(old);
    boardsim::BoardSimulator zr44;
    boardsim::BoardSimulator none(silentBoard());
    const auto result =
        runProbe({{"ttyUSB10", zr44.slavePath()}, {"ttyUSB2", qd.slavePath()}, {"ttyACM0", none.slavePath()}});
    EXPECT_EQ(result.exitStatus, 0);
    const std::string& out = result.out;
    const std::string head =
        "Port /dev/ttyACM0 connected\n"
        "Port /dev/ttyUSB2 connected\n"
        "Port /dev/ttyUSB10 connected\n"
        "Waiting for response for version request(s) on 3 ports\n";
    // Only the head and tail are compared exactly, because the two boards' identification lines
    // may come in either order between them.
    EXPECT_EQ(out.substr(0, head.size()), head) << out;
    const std::string tail =
        "/dev/ttyACM0 disconnected or no board found\n"
        "2 board(s) found\n"
        "kept /dev/ttyUSB2 QD\n"
        "kept /dev/ttyUSB10 zr44\n";
    // Without this check a short output would make out.size() - tail.size() wrap around, and
    // substr would throw instead of failing the test.
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    // Each board's name joins the COMPUTERNAME value, its model and its port, and may appear
    // anywhere in the output.
    EXPECT_NE(out.find("Board = desk-QD-/dev/ttyUSB2\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Board = desk-zr44-/dev/ttyUSB10\n"), std::string::npos) << out;
}

TEST_F(DiscoveryInPrivateDev, NoPortsAtAll) {
    const auto result = runProbe({});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Waiting for response for version request(s) on 0 ports\n"
              "0 board(s) found\n");
}

// A FIFO left in the lock folder (any user may make one) in place of a board's lock: discovery
// looks at it, finds no lock and completes with the board kept.
TEST_F(DiscoveryInPrivateDev, AFifoInPlaceOfALockFileHoldsNothing) {
    // mkdtemp replaces the XXXXXX in place, so folder holds the real directory name afterwards.
    std::string folder = (std::filesystem::temp_directory_path() / "discovery_lock_XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr) << std::strerror(errno);
    ASSERT_EQ(::mkfifo((folder + "/LCK..ttyUSB0").c_str(), 0644), 0) << std::strerror(errno);
    boardsim::BoardSimulator board;
    // Inside the private /dev, sh -c gets the probe as $0 and the folder as $1. The folder is
    // bind-mounted over /run/lock, and over /var/lock too unless /var/lock is a symbolic link; the
    // shell then execs the probe with COMPUTERNAME=desk.
    const std::string script =
        "mount --bind \"$1\" /run/lock && { [ -L /var/lock ] || mount --bind \"$1\" /var/lock; } && "
        "exec env COMPUTERNAME=desk \"$0\"";
    // The 15-second limit is below the default, so a discovery that blocks on the FIFO shows up as
    // timedOut.
    const auto result = boardsim::runInPrivateDev({{"ttyUSB0", board.slavePath()}},
                                                  {"sh", "-c", script, DISCOVERY_PROBE, folder}, std::chrono::seconds(15));
    // Passing an error_code keeps remove_all from throwing, and removal happens before the checks
    // below.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    EXPECT_FALSE(result.timedOut) << "discovery hung: " << result.out;
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out,
              "Port /dev/ttyUSB0 connected\n"
              "Waiting for response for version request(s) on 1 ports\n" +
                  identifiedLines("/dev/ttyUSB0") +
                  "1 board(s) found\n"
                  "kept /dev/ttyUSB0 zr44\n");
}

}  // namespace
