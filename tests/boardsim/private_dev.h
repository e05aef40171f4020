#pragma once

// Runs a program inside a private /dev (tests/tools/private_dev_run.sh), so that it sees only the
// links a test gives it, such as ttyUSB0 -> a simulated board's pty, and never the machine's own
// serial ports. Needs root and mount namespaces; tests skip when privateDevAvailable() is false.
//
//   boardsim::BoardSimulator board;
//   auto result = boardsim::runInPrivateDev({{"ttyUSB0", board.slavePath()}}, {boardsim::listPortsTool()});
//   EXPECT_EQ(result.out, "/dev/ttyUSB0\n");

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace boardsim {

struct ProcessResult {
    int exitStatus = -1;  // the exit status, or 128 + signal number when it was killed
    std::string out;      // everything it wrote to standard output (standard error is passed through)
    bool timedOut = false;
};

using DevLinks = std::vector<std::pair<std::string, std::string>>;  // name below /dev -> target

// Whether this process may make private mount namespaces (tried once, then remembered).
bool privateDevAvailable();
// Runs `command` (program and arguments; the program is looked up on PATH) with a private /dev
// holding `links`, and waits for it. After `timeout` it is killed.
ProcessResult runInPrivateDev(const DevLinks& links, const std::vector<std::string>& command,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Paths of the test tools, fixed when the tests are built.
std::string privateDevScript();
std::string listPortsTool();
std::string openPortTool();
std::string boardsimCli();

}  // namespace boardsim
