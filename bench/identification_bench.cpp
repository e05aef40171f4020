// Time from the "V" command to the "S" command on the wire, for a simulated board on a
// pseudo-terminal that answers at once and already holds the wanted stored settings (five reads,
// no write). Each run starts the board's real task; the figures are taken from the simulator's
// receive times. Prints per-run figures and a summary; asserts nothing.
//
//   build/bench/identification_bench [runs]
#include "board/board_handler.h"
#include "board/connector_state.h"
#include "boardsim/board_simulator.h"
#include "common/task.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Clock = boardsim::Clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Sample {
    double vToS;       // "V" received to "S" received
    double vToFirstR;  // "V" to the first "R": the wait for the receive step that sees the "v" reply
    double rToS;       // first "R" to "S": the stored-settings alignment itself
};

// Runs one identification; nothing when the board was not asked for its status within 10 s.
std::optional<Sample> identifyOnce(int version) {
    boardsim::BoardConfig config;
    config.version = version;
    config.settings = {0x00, 0x00, 5, 0x00, 3};
    boardsim::BoardSimulator board(config);

    std::ostringstream console;  // the handler's lines are not the bench's output
    auto* const saved = std::cout.rdbuf(console.rdbuf());
    auto handler = std::make_unique<BoardHandler>(board.slavePath());
    boost::asio::io_context io;
    TaskHandle task = TaskHandle::spawn(io.get_executor(), handler->main());
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (!board.statusRequested() && Clock::now() < end) {
        io.run_for(std::chrono::milliseconds(1));
    }
    task.cancel();
    io.run();
    std::cout.rdbuf(saved);

    const auto v = board.frames('V');
    const auto r = board.frames('R');
    const auto s = board.frames('S');
    if (v.empty() || r.empty() || s.empty() || !board.frames('W').empty()) {
        return std::nullopt;
    }
    return Sample{Ms(s[0].received - v[0].received).count(), Ms(r[0].received - v[0].received).count(),
                  Ms(s[0].received - r[0].received).count()};
}

void summary(const char* what, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::printf("%-34s min %7.1f ms   median %7.1f ms   max %7.1f ms\n", what, values.front(),
                values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    options = nlohmann::ordered_json::parse(R"({"Sliding":3,"FrontPanel":1,"Brightness":3})");
    for (const int version : {0x010F, 0x0210}) {
        std::vector<double> vToS;
        std::vector<double> vToR;
        std::vector<double> rToS;
        std::printf("Firmware 0x%04X (%s), %d runs\n", version, version < 0x200 ? "QD" : "zr44, record 00", runs);
        for (int run = 0; run < runs; ++run) {
            const auto sample = identifyOnce(version);
            if (!sample) {
                std::printf("  run %d: no status request within 10 s\n", run + 1);
                return 1;
            }
            vToS.push_back(sample->vToS);
            vToR.push_back(sample->vToFirstR);
            rToS.push_back(sample->rToS);
        }
        summary("  \"V\" to \"S\" on the wire", vToS);
        summary("  \"V\" to first \"R\" (task's pass)", vToR);
        summary("  first \"R\" to \"S\" (alignment)", rToS);
    }
    return 0;
}
